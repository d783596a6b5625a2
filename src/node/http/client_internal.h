// The HTTP client with its overall limit as a parameter. The node always
// goes through http_get / http_post (kRequestSeconds); the limit is a
// parameter here only so that the tests can show it working in a second
// instead of twenty.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "node/http/client.h"

namespace z1::detail {

Result<std::string, std::string> http_get_within(
    const std::string& url, std::chrono::milliseconds limit,
    const std::vector<std::pair<std::string, std::string>>& headers = {});

Result<HttpAnswer, std::string> http_post_within(const std::string& url,
                                                 const std::string& content_type,
                                                 std::string_view body,
                                                 std::chrono::milliseconds limit);

}  // namespace z1::detail
