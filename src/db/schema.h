// The base schema of the local database: the per-connection settings and the six tables
// (with one index) that every later migration step builds on.
#pragma once

#include <string_view>
#include <vector>

namespace orvane::db {

// The schema as one text: four PRAGMA statements, then the tables meetings,
// transcript_chunks (with idx_chunks_meeting), summaries, action_items, chunk_embeddings
// and decisions. Every statement ends with ';' and holds no other ';', so the text can be
// cut at each ';'. Every statement is safe to run again on a database that has it.
extern const std::string_view BASE_SCHEMA;

// The statements of `text` in order: the pieces between ';', without leading and trailing
// Unicode white space, empty pieces left out.
std::vector<std::string_view> split_statements(std::string_view text);

}  // namespace orvane::db
