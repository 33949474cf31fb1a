# Sourced by the tools that install what they need: the Debian packages that building and
# running tagcrawl needs (ca-certificates holds the trusted roots the program verifies servers
# against), those that its tests and checks need besides, those that making and checking its
# Debian package needs (tools/package: dpkg-shlibdeps, from dpkg-dev, reads the dependencies
# off the program, which CPack finds with file), those that the tests' package check needs on
# top of them (each shell's completion is tried), and those that the fuzz targets need besides
# a build's (tools/fuzz builds them with clang's libFuzzer and sanitizers).
build_packages=(g++ cmake ninja-build libcurl4-openssl-dev zlib1g-dev libssl-dev
                libboost-json1.81-dev ca-certificates)
check_packages=(libgtest-dev python3 openssl groff-base man-db clang-format)
package_packages=(dpkg-dev file lintian)
package_check_packages=("${package_packages[@]}" bash-completion zsh fish)
fuzz_packages=(clang libclang-rt-14-dev)
