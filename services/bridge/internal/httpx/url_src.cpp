// The URL library's compiled part, built once into this module.
#include <boost/url/src.hpp>
