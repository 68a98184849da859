/*
 * Checks how foreign_answer judges a response by its content type and the start of its body,
 * giving a short reason with the status, or nullopt for an answer the backend may have sent.
 */
#include "net/foreign_answer.h"

#include <gtest/gtest.h>

namespace orvane::net {
namespace {

Response answer(int status, std::optional<std::string> type, std::string body) {
  Response r{.status = status, .body = std::move(body)};
  // No type means no header at all, not an empty one.
  if (type) r.headers.push_back({"content-type", *type});
  return r;
}

// Only what no backend answer can be is called foreign: an HTML type, or markup.
TEST(ForeignAnswer, AnHtmlTypeOrAMarkupBodyIsNotTheBackendsAnswer) {
  // The type is compared without case, blanks and parameters, but as a whole, so "text/htmlx"
  // passes. A body is markup if "<" comes first after a byte-order mark and blanks; the "<b>"
  // inside the JSON row does not count.
  struct Case {
    const char* name;
    Response r;
    std::optional<std::string> expected;
  } cases[] = {
      {"html", answer(200, "text/html", ""), "not_backend_answer: 200 text/html"},
      {"html in capitals with parameters", answer(503, " Text/HTML ; charset=utf-8", "x"),
       "not_backend_answer: 503 text/html"},
      {"xhtml", answer(404, "application/xhtml+xml", ""), "not_backend_answer: 404 application/xhtml+xml"},
      {"markup past a byte-order mark and blanks", answer(200, "text/plain", "\xEF\xBB\xBF \r\n\t<html>"),
       "not_backend_answer: 200 markup body"},
      {"markup under the JSON type", answer(201, "application/json", "<?xml version=\"1.0\"?>"),
       "not_backend_answer: 201 markup body"},
      {"markup without a type", answer(200, std::nullopt, "<p>"), "not_backend_answer: 200 markup body"},
      {"JSON", answer(200, "application/json", R"({"a":"<b>"})"), std::nullopt},
      {"nothing", answer(204, std::nullopt, ""), std::nullopt},
      {"blanks only", answer(200, "text/plain", " \n"), std::nullopt},
      {"plain text", answer(500, "text/plain", "Internal Server Error"), std::nullopt},
      {"a type that only starts like html", answer(200, "text/htmlx", "ok"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(foreign_answer(c.r), c.expected) << c.name;
}

}  // namespace
}  // namespace orvane::net
