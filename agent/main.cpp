#include "agent/hrb-agent.h"

int main(int argc, char** argv) { return hrb::agentMain(argc, argv); }
