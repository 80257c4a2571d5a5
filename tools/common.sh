# Sourced by the test scripts, with $root set to the checkout.

# VARNEL_STEP picks which steps of a script run (a comma-separated list of
# install, build and run; all of them when unset): tools/test.sh installs,
# builds and runs in separate steps so that a build can go beside a test.
wanted() {
    [[ ,${VARNEL_STEP:-install,build,run}, == *,$1,* ]]
}
