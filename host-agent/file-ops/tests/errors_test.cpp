/*
 * Pins the exact texts of the file operation errors, the mutation errors and the command results
 * built from them. The tables construct an error through its helper, get the typed value back from
 * the general Error, and compare both its formatted text and the handler outcome it maps to. A
 * changed word, quote or space in these texts fails a test.
 */
#include "host-agent/file-ops/errors.h"

#include <gtest/gtest.h>

#include "client-core/handlers/tests/describe.h"
#include "json/core/writer.h"

namespace vesk::file_ops {
namespace {

using handlers::testing::describe;

TEST(FileOpErrorForms, DisplayAndDebug) {
  const struct {
    Error error;
    const char* display;
    const char* debug;
  } cases[] = {
      {root_not_found("r"), "root-not-found: r", R"(RootNotFound("r"))"},
      {unsafe_path("x"), "unsafe-path: x", R"(UnsafePath("x"))"},
      {unsafe_path("segment `..`"), "unsafe-path: segment `..`", R"(UnsafePath("segment `..`"))"},
      {root_escape("/a \"b\"\\c\n"), "root-escape: /a \"b\"\\c\n", R"(RootEscape("/a \"b\"\\c\n"))"},
      {hash_mismatch("AB", "ab"), "hash-mismatch: expected AB got ab", R"(HashMismatch { expected: "AB", got: "ab" })"},
      {size_mismatch(5, 6), "size-mismatch: expected 5 got 6", "SizeMismatch { expected: 5, got: 6 }"},
      {conflict("/t"), "conflict-different-bytes: /t", R"(Conflict("/t"))"},
      {authority_expired(), "authority-lease-expired-mid-stream", "AuthorityExpired"},
      {file_op_io(std::string("a\tb\x01", 4)), "io-error: a\tb\x01", R"(Io("a\tb\u{1}"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    const FileOpError* e = file_op_error_of(c.error);
    // An assertion that ends the test, because the next lines dereference the pointer.
    ASSERT_NE(e, nullptr) << c.display;
    EXPECT_EQ(fmt_file_op_error(*e), c.display);
    EXPECT_EQ(fmt_file_op_error_debug(*e), c.debug);
  }
}

// The same error is worded per command. A swapped identity, file_id 2 expected and 3 found on
// volume 1, is parent_swapped for mkdir and target_swapped for remove; a plan that is not owned is
// a conflict for mkdir and not_owned for remove. Only the I/O error comes out retryable, the
// others are refusals.
TEST(MutationErrorForms, DebugFormsAndOutcomes) {
  const struct {
    Error error;
    const char* debug;
    const char* mkdir;
    const char* remove;
  } cases[] = {
      {containment(unsafe_path("nessun genitore")), R"(Containment(UnsafePath("nessun genitore")))",
       "refused: file.mkdir.path_rejected: unsafe-path: nessun genitore",
       "refused: file.remove.path_rejected: unsafe-path: nessun genitore"},
      {containment(root_escape("/x")), R"(Containment(RootEscape("/x")))",
       "refused: file.mkdir.path_rejected: root-escape: /x", "refused: file.remove.path_rejected: root-escape: /x"},
      {not_owned(MutationPlan::Conflict), "NotOwned(Conflict)", "refused: file.mkdir.conflict: Conflict",
       "refused: file.remove.not_owned: Conflict"},
      {not_owned(MutationPlan::NotOwnedOrModified), "NotOwned(NotOwnedOrModified)",
       "refused: file.mkdir.conflict: NotOwnedOrModified", "refused: file.remove.not_owned: NotOwnedOrModified"},
      {swapped({1, 2}, {1, 3}),
       "Swapped { expected: FileIdentity { volume: 1, file_id: 2 }, found: FileIdentity { volume: 1, file_id: 3 } }",
       "refused: file.mkdir.parent_swapped: atteso FileIdentity { volume: 1, file_id: 2 }, trovato FileIdentity { "
       "volume: 1, file_id: 3 }",
       "refused: file.remove.target_swapped: atteso FileIdentity { volume: 1, file_id: 2 }, trovato FileIdentity { "
       "volume: 1, file_id: 3 }"},
      {mutation_io("disk gone"), R"(Io("disk gone"))", "retryable: file.mkdir.io: disk gone",
       "retryable: file.remove.io: disk gone"},
  };
  for (const auto& c : cases) {
    const MutationError* e = mutation_error_of(c.error);
    ASSERT_NE(e, nullptr) << c.debug;
    EXPECT_EQ(fmt_containment_error_debug(*e), c.debug);
    // A mutation error's message is its debug form, unlike a file operation error, whose message
    // is the display form.
    EXPECT_EQ(c.error.message(), c.debug);
    EXPECT_EQ(describe(mutation_outcome(FileCommand::Mkdir, c.error)), c.mkdir);
    EXPECT_EQ(describe(mutation_outcome(FileCommand::Remove, c.error)), c.remove);
  }
  const std::string_view names[] = {"Apply", "AlreadyPresent", "AlreadyAbsent", "Conflict",
                                    "NotOwnedOrModified", "NotEmpty", "UnsafePath"};
  // The cast ties the names to the enum's numeric order: value 3 must print "Conflict". A value
  // inserted in the middle shifts the later ones and fails here.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(mutation_plan_name(static_cast<MutationPlan>(i)), names[i]);
}

TEST(FileCommandResults, CodedRefusalAndSuccess) {
  EXPECT_EQ(describe(context_error("file.mkdir.root_not_authorized", "root is not authorized")),
            "refused: file.mkdir.root_not_authorized: root is not authorized");
  // An empty message still leaves the colon and the space after the code.
  EXPECT_EQ(describe(context_error_owned("c", "")), "refused: c: ");
  // Texts exactly as received, members in byte order of the keys.
  EXPECT_EQ(json::write_compact(success_result(" m-1 ", "docs", "a\\B/c", "created")),
            R"({"disposition":"created","mutationId":" m-1 ","relativePath":"a\\B/c","rootId":"docs"})");
}

}  // namespace
}  // namespace vesk::file_ops
