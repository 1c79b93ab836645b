/*
 * Hands the command line to cli::main_entry and returns its result.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv)
{
    return zerun_server::cli::main_entry(argc, argv);
}
