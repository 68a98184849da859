/*
 * Converts folders to and from JSON text; the Schema tables in the header decide the keys, so a
 * key is changed there.
 */
#include "records/folders.h"

namespace orvane::records {

std::string write_folder_payload(const FolderPayload& folder) { return json::write(folder); }

// A text without "position" reads as 0 and gains the key when written back.
json::Result<FolderPayload> read_folder_payload_text(std::string_view text) {
  return json::read_text<FolderPayload>(text);
}

json::Result<FoldersListResponse> read_folders_list_response_text(std::string_view body) {
  return json::read_text<FoldersListResponse>(body);
}

std::string write_folder_list_item(const FolderListItem& item) { return json::write(item); }

std::string write_folder_list(const std::vector<FolderListItem>& items) { return json::write(items); }

}  // namespace orvane::records
