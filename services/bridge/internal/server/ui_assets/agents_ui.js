// The agents view: drawn here once it is built; the agents panel stays an empty frame until then.
