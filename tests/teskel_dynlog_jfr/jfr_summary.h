#pragma once
// What a recording holds, as the JDK's own `jfr summary` tells it.

#include <map>
#include <string>

// Event types with a count above zero, read with the `jfr` tool beside the given `java`.
std::map<std::string, long> recorded_event_types(const std::string& java, const std::string& recording);
