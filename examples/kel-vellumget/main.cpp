/*
 * Starts the program by handing the command line to vellumget::mainWith through kel::startUp.
 */
#include "startup.hpp"
#include "vellumget.hpp"

int main(int argc, char** argv) { return kel::startUp(argc, argv, vellumget::mainWith); }
