#pragma once

namespace hrb {

// The whole agent: parse the command line, set up the log, answer
// --version/--help or register the five jobs and block for ever.
int agentMain(int argc, char** argv);

}  // namespace hrb
