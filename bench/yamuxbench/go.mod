module quorvane.bench/yamuxbench

go 1.19

require github.com/hashicorp/yamux v0.0.0-00010101000000-000000000000

// Built offline from the Debian package (golang-github-hashicorp-yamux-dev).
replace github.com/hashicorp/yamux => /usr/share/gocode/src/github.com/hashicorp/yamux
