// The JSON text of every API reply, below the transport: the encoder and the {code, message, data}
// envelope, for pkg/response and for the replies the server writes itself (overload).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pkg::envelope {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kContentType = "application/json; charset=utf-8";

// Compact JSON with <, >, &, U+2028 and U+2029 escaped; invalid UTF-8 becomes U+FFFD.
std::string Encode(const Json& value);

// {"code":code,"message":message}: no `data` member.
std::string Body(int code, std::string_view message);
// {"code":code,"message":message,"data":data}.
std::string Body(int code, std::string_view message, const Json& data);

}  // namespace pkg::envelope
