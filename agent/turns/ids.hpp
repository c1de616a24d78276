// Random identifiers of queue rows, requests, migrations and subagents.
#pragma once

#include <string>

namespace kelto {

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string queueID();

}  // namespace kelto
