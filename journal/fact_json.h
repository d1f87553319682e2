// One fact as JSON: its event name and its fields, the same in the report and the JSON lines.
#pragma once

#include "journal/journal.h"
#include "journal/json_writer.h"

namespace journal {

const char* EventName(const Fact& fact);

// Writes the fact's fields into the object that `json` has open.
void WriteFields(JsonWriter& json, const Fact& fact);

// Writes the five counters into the object that `json` has open.
void WriteCounters(JsonWriter& json, const platform::comm::ErrorCounters& counters);

}  // namespace journal
