// How the image methods read an image id from their parameters: a string holding a UUID, kept in
// its hyphenated lower-case form.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "params/lenient.hpp"

namespace ndd::domain::os_image {

params::Decoded<std::string> read_golden_image_id(const nlohmann::json& v);

}  // namespace ndd::domain::os_image
