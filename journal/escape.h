// Text from devices made safe for a document: every byte that is not valid UTF-8 becomes U+FFFD,
// then each document's own escapes apply. Both writers share the first step, so a string that
// breaks one document breaks neither.
#pragma once

#include <string>

namespace journal {

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string* out, const std::string& text);

// `text` as XML character data or an attribute value (quotes escaped).
std::string XmlText(const std::string& text);

}  // namespace journal
