// The agent's own fixed values. The jobs' paths, the endpoint and their
// limits live with the parts that own them.
#pragma once

namespace hrb {

inline constexpr char kVersion[] = "1.0.0";
inline constexpr char kDefaultLogfile[] = "/var/log/hrb-agent/agent.log";

}  // namespace hrb
