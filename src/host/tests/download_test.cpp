// A download written as it arrives: each block the client hands over goes to the file and on at once (the
// client is asked for blocks of at most 64 KiB), the head before any byte, and each way it can fail.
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
  // Handed to on_data whole, one by one, whatever block size the request asks for, so a test
  // decides the exact blocks.
  std::vector<std::string> pieces;
  std::optional<HttpError> error;
  int status = 200;
  std::size_t asked_block = 0;
  std::expected<HttpHead, HttpError> stream(const platform::HttpRequest& request,
                                            const platform::HttpStreamHandlers& h) override {
    asked_block = request.receive_block;
    HttpHead head;
    head.status = status;
    // A handler that returns false ends the transfer: nothing more is handed over and the outcome
    // is Aborted.
    if (!h.on_head(head)) return std::unexpected(HttpError{HttpError::Kind::Aborted, "stopped", true});
    for (const auto& p : pieces)
      if (!h.on_data(p)) return std::unexpected(HttpError{HttpError::Kind::Aborted, "stopped", true});
    // Comes after the last piece, like a connection that breaks off midway.
    if (error) return std::unexpected(*error);
    return head;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open((dir_.path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  // The callbacks capture this, so they work only while the fixture lives. The first, start, names
  // the descriptor the body goes to; the second, written, gets each block with the total so far
  // and returns nothing to go on, or a text that stops the download. Tests replace one of them to
  // watch or to fail that step.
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

TEST_F(DownloadTest, EachReceivedBlockIsWrittenAndHandedOnAsItCame) {
  PiecesClient client;
  std::string all;
  // Tiny blocks stand between large ones, so gathering or splitting them would change the sizes
  // seen. They add up to 121941 bytes, and each size gives a different fill letter (b, e, d, q, m,
  // r), so blocks written in the wrong order would show in the file.
  const std::vector<std::size_t> sizes = {1, 16384, 3, 65536, 40000, 17};
  for (std::size_t n : sizes) {
    client.pieces.push_back(std::string(n, static_cast<char>('a' + n % 26)));
    all += client.pieces.back();
  }
  auto s = steps();
  std::vector<std::uint64_t> on_disk;  // the file's length when each block was handed on
  s.written = [&](std::string_view block, std::uint64_t done) -> std::optional<std::string> {
    blocks_.push_back(block.size());
    // Seeking to the end gives the file's length (1, then 16385, then 16388) and leaves the offset
    // where the next write belongs. It equals done only if the block was written before it was
    // handed on.
    on_disk.push_back(static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END)));
    EXPECT_EQ(on_disk.back(), done);
    return std::nullopt;
  };
  auto got = download_to_file(client, {}, s);
  ASSERT_TRUE(got);
  EXPECT_EQ(client.asked_block, kDownloadBlock);
  EXPECT_EQ(got->bytes, all.size());
  EXPECT_EQ(blocks_, sizes);
  EXPECT_EQ(on_disk.back(), all.size());
  EXPECT_EQ(quorvina::testing::slurp(dir_.path() / "f"), all);
}

TEST_F(DownloadTest, EachFailureHasItsStage) {
  {
    PiecesClient client;
    client.status = 404;
    auto s = steps();
    // The failure must carry this text and the stage Start, not the "stopped" that the client
    // gives for a transfer ended by a handler.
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
    // The head was accepted before this error, which makes the stage Receive; the client's text is
    // passed on unchanged.
    client.error = HttpError{HttpError::Kind::Stalled, "no data arrived for too long", true};
    auto got = download_to_file(client, {}, steps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, Stage::Receive);
    EXPECT_EQ(got.error().message, "no data arrived for too long");
  }
  {
    class NoAnswer : public platform::HttpClient {
      std::expected<HttpHead, HttpError> stream(const platform::HttpRequest&,
                                                const platform::HttpStreamHandlers&) override {
        // Fails without calling a handler: no head ever came, which tells Request from Receive.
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
    // The piece of 200000 bytes takes done past 100000, and the text returned here becomes the
    // message.
    s.written = [](std::string_view, std::uint64_t done) -> std::optional<std::string> {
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
    // SetUp has already created the file, so opening it for reading works and it is the write that
    // fails, with errno 9 (EBADF).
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
