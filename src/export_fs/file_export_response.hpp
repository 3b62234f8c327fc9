// The reply of a method that leaves a file in the export area for the client to fetch.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "export_fs/handle.hpp"

namespace ndd::export_fs {

struct FileExportResponse {
  std::string file_path;
  std::uint64_t file_size = 0;
  std::string checksum;
  std::string content_type;
  std::string filename;  // the name a client should save the file under
  bool auto_delete = false;

  static FileExportResponse from_exported(const ExportedFile& file, std::string content_type, std::string filename,
                                          bool auto_delete) {
    return {file.path, file.size, file.checksum, std::move(content_type), std::move(filename), auto_delete};
  }

  // {auto_delete, checksum, content_type, file_path, file_size, filename}
  nlohmann::json to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["file_path"] = file_path;
    j["file_size"] = file_size;
    j["checksum"] = checksum;
    j["content_type"] = content_type;
    j["filename"] = filename;
    j["auto_delete"] = auto_delete;
    return j;
  }
};

}  // namespace ndd::export_fs
