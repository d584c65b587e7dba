/*
 * Passes the command line to kel::startUp, with vellumd::mainWith as the program.
 */
#include "startup.hpp"
#include "vellumd.hpp"

int main(int argc, char** argv) { return kel::startUp(argc, argv, vellumd::mainWith); }
