// A download written through its one 64 KiB buffer: blocks of that size whatever the pieces the client
// hands over, the head before any byte, and each way it can fail.
#include "host/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/files.hpp"

namespace quorvina::host {
namespace {

using platform::HttpError;
using platform::HttpHead;
using Stage = DownloadFailure::Stage;

// Answers with a head and the given pieces, then the error if any.
class PiecesClient : public platform::HttpClient {
 public:
  // Both are set by a test before the download: the pieces go to on_data in order, and the error
  // is returned only after the last of them.
  std::vector<std::string> pieces;
  std::optional<HttpError> error;
  int status = 200;
  std::expected<HttpHead, HttpError> stream(const platform::HttpRequest&,
                                            const platform::HttpStreamHandlers& h) override {
    HttpHead head;
    head.status = status;
    // A false from a handler ends the stream with this Aborted error. The tests expect the
    // caller's own reason in the failure, not the "stopped" given here.
    if (!h.on_head(head)) return std::unexpected(HttpError{HttpError::Kind::Aborted, "stopped", true});
    for (const auto& p : pieces)
      if (!h.on_data(p)) return std::unexpected(HttpError{HttpError::Kind::Aborted, "stopped", true});
    if (error) return std::unexpected(*error);
    return head;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is opened here rather than in the start step, so the fixture owns the descriptor:
    // start merely lends it and TearDown closes it.
    fd_ = ::open((dir_.path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  // Steps that accept whatever head comes and record each block's size. done_ is overwritten at
  // each call, so it ends as the last running total.
  DownloadSteps steps() {
    return {[this](const HttpHead&) -> std::expected<int, std::string> { return fd_; },
            [this](std::string_view block, std::uint64_t done) -> std::optional<std::string> {
              blocks_.push_back(block.size());
              done_ = done;
              return std::nullopt;
            }};
  }
  quorvina::testing::TempDir dir_;
  int fd_ = -1;
  std::vector<std::size_t> blocks_;
  std::uint64_t done_ = 0;
};

TEST_F(DownloadTest, WholeBlocksWhateverThePieces) {
  PiecesClient client;
  std::string all;
  // The sizes add up to 351941 bytes, which is five blocks of 65536 and a last one of 24261.
  // Pieces smaller than, equal to and larger than a block make the boundaries fall inside pieces.
  for (std::size_t n : {1u, 16384u, 70000u, 3u, 65536u, 200000u, 17u}) {
    client.pieces.push_back(std::string(n, static_cast<char>('a' + n % 26)));
    all += client.pieces.back();
  }
  auto got = download_to_file(client, {}, steps());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, all.size());
  EXPECT_EQ(done_, all.size());
  for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) EXPECT_EQ(blocks_[i], kDownloadBlock);
  // Holds because the total is not a multiple of the block size; with an exact multiple the
  // remainder would be 0 while the last block would be a full one.
  EXPECT_EQ(blocks_.back(), all.size() % kDownloadBlock);
  EXPECT_EQ(quorvina::testing::slurp(dir_.path() / "f"), all);
}

TEST_F(DownloadTest, EachFailureHasItsStage) {
  {
    PiecesClient client;
    client.status = 404;
    auto s = steps();
    // Refusing at the head ends the download before a descriptor exists, and the text returned
    // here must come back unchanged as the failure's message.
    s.start = [](const HttpHead& h) -> std::expected<int, std::string> {
      return std::unexpected("refused " + std::to_string(h.status));
    };
    auto got = download_to_file(client, {}, s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, Stage::Start);
    EXPECT_EQ(got.error().message, "refused 404");
  }
  {
    // Broken off after the head: what was received so far is on disk.
    PiecesClient client;
    client.pieces = {std::string(100000, 'x')};
    // The head and all the data have been delivered by the time this error is returned, which is
    // what makes the stage Receive and not Request.
    client.error = HttpError{HttpError::Kind::Stalled, "no data arrived for too long", true};
    auto got = download_to_file(client, {}, steps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, Stage::Receive);
    EXPECT_EQ(got.error().message, "no data arrived for too long");
  }
  {
    // Fails without ever calling on_head, as when no connection is made; the missing head is the
    // difference between Request and Receive.
    class NoAnswer : public platform::HttpClient {
      std::expected<HttpHead, HttpError> stream(const platform::HttpRequest&,
                                                const platform::HttpStreamHandlers&) override {
        return std::unexpected(HttpError{HttpError::Kind::Connect, "refused", false});
      }
    } client;
    auto got = download_to_file(client, {}, steps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, Stage::Request);
  }
  {
    PiecesClient client;
    client.pieces = {std::string(200000, 'x')};
    auto s = steps();
    s.written = [](std::string_view, std::uint64_t done) -> std::optional<std::string> {
      // The total is 65536 after the first block, which passes, and 131072 after the second, which
      // stops the download before the 200000 bytes are through.
      if (done > 100000) return "enough";
      return std::nullopt;
    };
    auto got = download_to_file(client, {}, s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, Stage::Stopped);
    EXPECT_EQ(got.error().message, "enough");
  }
  {
    // A descriptor that cannot be written.
    PiecesClient client;
    client.pieces = {"abc"};
    // SetUp has already created the file, so this open succeeds and it is the write that fails,
    // with EBADF, because the descriptor is read-only.
    int ro = ::open((dir_.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
    auto s = steps();
    s.start = [ro](const HttpHead&) -> std::expected<int, std::string> { return ro; };
    auto got = download_to_file(client, {}, s);
    ::close(ro);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, Stage::Write);
    EXPECT_EQ(got.error().message, "Bad file descriptor (os error 9)");
  }
}

}  // namespace
}  // namespace quorvina::host
