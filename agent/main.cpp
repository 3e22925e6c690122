/*
 * Restarts without glibc's per-thread cache when needed, then runs the agent.
 */
#include "agent/hrb-agent.h"
#include "agent/resident.h"

int main(int argc, char** argv) {
  hrb::restartWithoutThreadCache();
  return hrb::agentMain(argc, argv);
}
