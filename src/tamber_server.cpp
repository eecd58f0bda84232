/*
 * Process entry point; passes the command line unchanged to tamber_main and returns its result.
 */
#include "tamber_start.hpp"

int main(int argc, char **argv) {
    return tamber_main(argc, argv);
}
