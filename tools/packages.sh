# Sourced by tools/setup and tools/run: the Debian packages that building and running tagcrawl
# needs (ca-certificates holds the trusted roots the program verifies servers against), those
# that its tests and checks need besides, and those that the tests' package check needs.
build_packages=(g++ cmake ninja-build libcurl4-openssl-dev zlib1g-dev libssl-dev
                libboost-json1.81-dev ca-certificates)
check_packages=(libgtest-dev python3 openssl groff-base man-db clang-format)
package_check_packages=(dpkg-dev file lintian bash-completion zsh fish)
