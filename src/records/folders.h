// Folders as they travel: to and from the backend (snake_case) and to the front end
// with their meeting counts (camelCase).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace orvane::records {

// A folder as the backend knows it; every key is always written.
struct FolderPayload {
  std::string id;
  std::string name;
  std::int64_t position = 0;           // absent reads as 0
  std::int64_t client_updated_at = 0;  // Unix ms
};

// The answer of GET /v1/folders.
struct FoldersListResponse {
  std::vector<FolderPayload> folders;
};

// A folder as the front end lists it.
struct FolderListItem {
  std::string id;
  std::string name;
  std::int64_t position = 0;
  std::int64_t client_updated_at = 0;  // 0 when the row has none
  std::int64_t meeting_count = 0;
};

// The body posted (POST /v1/folders) or put (PUT /v1/folders/<id>) for a queued change.
std::string write_folder_payload(const FolderPayload& folder);

// The payload_json of a queued folder change.
json::Result<FolderPayload> read_folder_payload_text(std::string_view text);

// The whole body of GET /v1/folders.
json::Result<FoldersListResponse> read_folders_list_response_text(std::string_view body);

// The result of create_folder (one item) and of list_folders (an array).
std::string write_folder_list_item(const FolderListItem& item);
std::string write_folder_list(const std::vector<FolderListItem>& items);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::FolderPayload> {
  using T = records::FolderPayload;
  static constexpr std::string_view name = "FolderPayload";
  static inline const auto fields = std::make_tuple(
      required("id", &T::id),
      required("name", &T::name),
      defaulted("position", &T::position, std::int64_t{0}),
      required("client_updated_at", &T::client_updated_at));
};

template <> struct Schema<records::FoldersListResponse> {
  using T = records::FoldersListResponse;
  static constexpr std::string_view name = "FoldersListResponse";
  static inline const auto fields = std::make_tuple(required("folders", &T::folders));
};

template <> struct Schema<records::FolderListItem> {
  using T = records::FolderListItem;
  static constexpr std::string_view name = "FolderListItem";
  static inline const auto fields = std::make_tuple(
      required("id", &T::id),
      required("name", &T::name),
      required("position", &T::position),
      required("clientUpdatedAt", &T::client_updated_at),
      required("meetingCount", &T::meeting_count));
};

}  // namespace orvane::json
