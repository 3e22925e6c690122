/*
 * Passes the arguments after the program name to showReportMain and exits with its result.
 */
#include <string>
#include <vector>

#include "report/showreport.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return hrb::showReportMain(args);
}
