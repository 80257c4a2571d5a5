# Sourced by the test scripts, with $root set to the checkout.

# VARNEL_STEP picks which steps of a script run (a comma-separated list of
# install, build and run; all of them when unset): tools/test.sh installs,
# builds and runs in separate steps so that a build can go beside a test.
wanted() {
    [[ ,${VARNEL_STEP:-install,build,run}, == *,$1,* ]]
}

# The compiler cache every build of this checkout shares: sets `launcher` to
# the CMake arguments that put ccache in front of the compiler, installing
# ccache from Debian when it is missing. The cache is build/ccache
# (CCACHE_DIR overrides it), so `rm -rf build` starts from an empty one.
# Paths under the checkout reach the compiler relative to the build
# directory (CCACHE_BASEDIR), so build/core, build/py3.N and the wheel built
# from the sdist (unpacked under build/package) share the engine's objects,
# and the wheel takes the module's objects from build/core. VARNEL_CCACHE=0
# builds without it. The GCC builds name their compiler alike, `cxx`
# (CMAKE_CXX_COMPILER): ccache takes c++ and g++ for two compilers, and
# CMake picks one or the other.
cxx=${CXX:-g++}
use_ccache() {
    if [[ ${VARNEL_CCACHE:-1} == 0 ]]; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
        return
    fi
    command -v ccache >/dev/null || "$root/tools/install_debs.sh" ccache
    export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache}
    export CCACHE_BASEDIR=$root
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}
