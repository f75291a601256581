// The reader of a scheduler's answer: the values the agent uses, found where
// a scheduler puts them; every malformed or too deeply nested answer refused
// without reading past its end.

#include "host-agent/print-queue/ipp_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host-agent/print-queue/tests/ipp_bytes.h"

namespace vesk::print_queue {
namespace {

using namespace test_ipp;

// A printer's answer as a scheduler writes it: operation attributes, then a
// printer group where the value asked for follows a media collection.
std::string printer_answer() {
  return header(0x0000) + operation_group() + attribute(0x41, "status-message", "successful-ok") + "\x04" +
         nested_collection("media-col-default", 3) + boolean("printer-is-accepting-jobs", true) + kEnd;
}

// Reads `bytes` from a buffer of exactly their size, so that the sanitizers
// see any read past the end.
Result<IppAnswer> read_exact(const std::string& bytes) {
  const auto copy = std::make_unique<char[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return read_ipp_answer(std::string_view(copy.get(), bytes.size()));
}

TEST(IppAnswer, AnOrdinaryAnswerGivesItsValues) {
  const auto answer = read_exact(printer_answer());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->status, 0x0000);
  EXPECT_EQ(answer->status_message, "successful-ok");
  EXPECT_EQ(answer->accepting_jobs, true);
  EXPECT_EQ(answer->job_id, std::nullopt);

  // A created job, with further values and a document behind the answer.
  const auto job = read_exact(header(0x0001) + operation_group() + "\x02" + integer("job-id", 2147483647) +
                              attribute(0x45, "job-uri", "ipp://localhost/jobs/7") + attribute(0x44, "", "x") +
                              kEnd + "document bytes");
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->status, 0x0001);
  EXPECT_EQ(job->job_id, 2147483647);
  EXPECT_EQ(job->status_message, std::nullopt);
}

// Which attribute counts: the first top-level one of that name (any letter
// case) whose first value has the type the agent reads; text with a
// language gives its text, cut at a NUL.
TEST(IppAnswer, TheFirstTopLevelValueOfTheRightTypeCounts) {
  struct Case {
    const char* name;
    std::string attributes;
    std::optional<std::string> message;
    std::optional<bool> accepting;
    std::optional<std::int32_t> job_id;
  };
  const Case cases[] = {
      {"a value inside a collection is not the printer's",
       attribute(0x34, "media-col", "") + attribute(0x4A, "", "printer-is-accepting-jobs") +
           attribute(0x22, "", std::string(1, '\0')) + attribute(0x37, "", "") +
           boolean("printer-is-accepting-jobs", true),
       std::nullopt, true, std::nullopt},
      {"a value of another type is passed over",
       attribute(0x44, "printer-is-accepting-jobs", "yes") + boolean("Printer-Is-Accepting-Jobs", false) +
           boolean("printer-is-accepting-jobs", true),
       std::nullopt, false, std::nullopt},
      {"text with a language",
       attribute(0x35, "status-message", u16(2) + "it" + u16(9) + "in attesa") +
           attribute(0x41, "status-message", "no"),
       "in attesa", std::nullopt, std::nullopt},
      {"text up to a NUL", attribute(0x41, "status-message", std::string("busy\0tail", 9)), "busy", std::nullopt,
       std::nullopt},
      {"a negative job id is read as sent", integer("job-id", -5), std::nullopt, std::nullopt, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read_exact(header(0x0400) + operation_group() + "\x04" + c.attributes + kEnd);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->accepting_jobs, c.accepting);
    EXPECT_EQ(answer->job_id, c.job_id);
    EXPECT_EQ(answer->status_message, c.message);
  }
}

// Every cut of an answer before its end-of-attributes tag is refused, and
// so is every answer that is not laid out as IPP.
TEST(IppAnswer, AMalformedAnswerIsNotIpp) {
  const std::string whole = printer_answer();
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const auto answer = read_exact(whole.substr(0, cut));
    ASSERT_FALSE(answer.ok()) << "cut at " << cut;
    EXPECT_TRUE(answer.error().is(IppAnswerErrc::NotIpp)) << "cut at " << cut;
  }

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string head = header(0) + operation_group();
  const Case cases[] = {
      {"a value before any group", header(0) + boolean("printer-is-accepting-jobs", true) + kEnd},
      {"a further value of no attribute", header(0) + "\x04" + attribute(0x44, "", "x") + kEnd},
      {"a name longer than the answer", head + "\x04\x22\xFF\xFF" + "printer" + kEnd},
      {"a value longer than the answer", head + "\x04\x41" + u16(3) + "abc" + u16(0x7000) + "x" + kEnd},
      {"a boolean of two bytes", head + "\x04" + attribute(0x22, "printer-is-accepting-jobs", "\x01\x01") + kEnd},
      {"an integer of three bytes", head + "\x02" + attribute(0x21, "job-id", std::string("\x00\x00\x07", 3)) + kEnd},
      {"text whose language runs past it", head + attribute(0x35, "status-message", u16(9) + "it") + kEnd},
      {"text whose text runs past it", head + attribute(0x35, "status-message", u16(2) + "it" + u16(9) + "x") + kEnd},
      {"a collection's end with none open",
       head + "\x04" + boolean("printer-is-accepting-jobs", true) + attribute(0x37, "", "") + kEnd},
      {"a collection never ended", head + "\x04" + attribute(0x34, "media-col", "") + kEnd},
      {"a group inside a collection", head + "\x04" + attribute(0x34, "media-col", "") + "\x05" +
                                          attribute(0x37, "", "") + kEnd},
      {"the reserved group tag", head + std::string(1, '\0') + kEnd},
      {"an extended tag with its high bit", head + "\x04\x7F" + u32(0x80000041) + u16(1) + "n" + u16(0) + kEnd},
      {"an extended tag cut short", head + std::string("\x04\x7F\x00\x00", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read_exact(c.bytes);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().is(IppAnswerErrc::NotIpp));
    EXPECT_EQ(answer.error().message(), "not an IPP message");
  }

  // An extended tag that is well formed is skipped like any value.
  const auto extended = read_exact(head + "\x04\x7F" + u32(0x40000000) + u16(1) + "n" + u16(0) +
                                   boolean("printer-is-accepting-jobs", true) + kEnd);
  ASSERT_TRUE(extended.ok()) << extended.error().message();
  EXPECT_EQ(extended->accepting_jobs, true);
}

// Collections as deep as the bound are skipped whole; one more level, or
// the thousands a hostile scheduler sends, are refused without reading on.
TEST(IppAnswer, CollectionsNestedPastTheBoundAreRefused) {
  struct Case {
    std::size_t levels;
    bool reads;
  };
  for (const Case c : {Case{1, true}, Case{kMaxIppCollectionDepth, true}, Case{kMaxIppCollectionDepth + 1, false},
                       Case{10'000, false}, Case{60'000, false}}) {
    SCOPED_TRACE(c.levels);
    // The nested collection comes first, in a 1setOf of two, and the value
    // read follows it.
    const std::string bytes = header(0) + operation_group() + "\x04" + nested_collection("media-col-database", 1) +
                              nested_collection("", c.levels) + boolean("printer-is-accepting-jobs", true) +
                              kEnd;
    const auto answer = read_exact(bytes);
    if (c.reads) {
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      EXPECT_EQ(answer->accepting_jobs, true);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_TRUE(answer.error().is(IppAnswerErrc::TooDeep));
      EXPECT_EQ(answer.error().message(), "collections nested deeper than 32 levels");
    }
  }
}

}  // namespace
}  // namespace vesk::print_queue
