// The qtest client against a scripted peer on a socket pair: the exact lines
// it sends, lazily collected replies, and every way a reply can be wrong.
#include "sim/qemu/qtest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace sim::qemu {
namespace {

using ::testing::HasSubstr;

// These tests hold both ends of a socket pair on one thread: replies are written into the peer end
// first, a client call then consumes them, and the bytes it sent are drained and compared as text.
// The kernel buffers both directions, so neither side has to run while the other works. Replies
// carry no identifier and count purely by position, so a test must queue one line for each
// command, pipelined writes included. One missing line leaves the client waiting until its
// timeout.
class ScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // SilentPeerTimesOut waits out this whole limit, so a larger value slows that test directly.
    client_ = std::make_unique<QtestClient>(fds[0], std::chrono::milliseconds(200));
    peer_ = fds[1];
  }
  void TearDown() override {
    client_.reset();
    ::close(peer_);
  }
  // Queues replies before the client asks: the client must match them to
  // its commands in order.
  void Reply(const std::string &text) { ASSERT_EQ(::write(peer_, text.data(), text.size()), (ssize_t)text.size()); }
  // Drains what the client has sent so far without blocking, so a second call returns only newer
  // bytes. Would-block, end of stream and errors all end the loop alike; silence gives an empty
  // string.
  std::string Received() {
    std::string all;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
  std::unique_ptr<QtestClient> client_;
  int peer_ = -1;
};

// The address is 0x80000000 | device << 11 | function << 8 | the offset rounded down to 4, and the
// low two offset bits select the data port. Device 3, function 2, offset 0x0b gives 0x1800 + 0x200
// + 0x08, so 0x80001a08, read at 0xcfc + 3 = 0xcff.
TEST_F(ScriptedPeer, ConfigurationAccessesUseTheAddressAndDataPorts) {
  struct Case {
    unsigned device, function, offset, size;
    uint32_t value;
    const char *reply;
    const char *lines;
  } cases[] = {
      {1, 0, 0x00, 4, 0x00101b36, "OK 0x00101b36\n", "outl 0xcf8 0x80000800\ninl 0xcfc\n"},
      {1, 0, 0x02, 2, 0x0010, "OK 0x0010\n", "outl 0xcf8 0x80000800\ninw 0xcfe\n"},
      {3, 2, 0x0b, 1, 0x01, "OK 0x01\n", "outl 0xcf8 0x80001a08\ninb 0xcff\n"},
      {31, 7, 0xfc, 4, 0xffffffff, "OK 0xffffffff\n", "outl 0xcf8 0x8000fffc\ninl 0xcfc\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines);
    // The bare OK answers the outl of the address; the second line carries the value.
    Reply(std::string("OK\n") + c.reply);
    EXPECT_EQ(client_->ConfigRead(c.device, c.function, c.offset, c.size), c.value);
    EXPECT_EQ(Received(), c.lines);
  }
  Reply("OK\nOK\n");
  client_->ConfigWrite(2, 0, 0x04, 2, 0x0006);
  // ConfigWrite leaves its two replies outstanding; Sync collects them and adds no line of its
  // own, as the exact comparison below shows.
  client_->Sync();
  EXPECT_EQ(Received(), "outl 0xcf8 0x80001004\noutw 0xcfc 0x6\n");
}

TEST_F(ScriptedPeer, MisalignedOrOversizedConfigurationAccessSendsNothing) {
  // In order: a word and a dword off their alignment, a size that is no port width, an offset past
  // the 256-byte space, and a size wider than the data port.
  struct Case { unsigned offset, size; } cases[] = {{1, 2}, {2, 4}, {0, 3}, {256, 1}, {0, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_THROW(client_->ConfigRead(0, 0, c.offset, c.size), QtestError);
    EXPECT_THROW(client_->ConfigWrite(0, 0, c.offset, c.size, 0), QtestError);
  }
  // Checked once after all cases: an address write sent before the arguments were validated would
  // show up here.
  EXPECT_EQ(Received(), "");
}

TEST_F(ScriptedPeer, WritesArePipelinedAndTheirRepliesCollectedBeforeTheNextRead) {
  for (int i = 0; i < 10; ++i) client_->writel(0xE0000000 + 4 * i, i);
  client_->writeq(0xE0000028, 0x1122334455667788ull);
  // Nothing answered yet, and nothing waited for: all lines are on the wire.
  EXPECT_EQ(client_->round_trips(), 0u);
  std::string sent = Received();
  EXPECT_THAT(sent, HasSubstr("writel 0xe0000000 0x0\n"));
  EXPECT_THAT(sent, HasSubstr("writel 0xe0000024 0x9\n"));
  EXPECT_THAT(sent, HasSubstr("writeq 0xe0000028 0x1122334455667788\n"));
  std::string replies;
  // Ten writel and one writeq need eleven OKs. With one fewer, the value line would be taken as
  // the answer to a write.
  for (int i = 0; i < 11; ++i) replies += "OK\n";
  Reply(replies + "OK 0x00000000deadbeef\n");
  EXPECT_EQ(client_->readl(0xE000001C), 0xdeadbeefu);
  // Twelve replies are collected, but the client waited for the peer in one place only, so this
  // counts one.
  EXPECT_EQ(client_->round_trips(), 1u);
  EXPECT_EQ(client_->commands(), 12u);
}

TEST_F(ScriptedPeer, InterruptNotificationsBetweenRepliesAreSkipped) {
  Reply("IRQ raise 24\nOK\nIRQ lower 24\nOK 0x0000000000000001\n");
  client_->writel(0x1000, 1);
  EXPECT_EQ(client_->readq(0x1000), 1u);
}

TEST_F(ScriptedPeer, AFailedPipelinedWriteIsReportedWithItsCommand) {
  // The second line belongs to the write to 0x20. The failure surfaces only inside readl, which
  // must still name the write and not itself.
  Reply("OK\nFAIL bad address\nOK 0x5\n");
  client_->writel(0x10, 1);
  client_->writel(0x20, 2);
  try {
    client_->readl(0x30);
    FAIL() << "a FAIL reply was not reported";
  } catch (const QtestError &e) {
    EXPECT_THAT(e.what(), HasSubstr("writel 0x20 0x2"));
    EXPECT_THAT(e.what(), HasSubstr("FAIL bad address"));
  }
}

TEST_F(ScriptedPeer, WrongRepliesAreErrors) {
  // One client serves all cases, so each bad line must be consumed by the call that rejects it, or
  // the following case would see it. A bare OK suits a write but is malformed here, because inl
  // needs a value.
  struct Case { const char *reply, *expect; } cases[] = {
      {"FAIL\n", "answered \"FAIL\""},
      {"OK zz\n", "malformed value"},
      {"OK 0x\n", "malformed value"},
      {"OK 0x12g\n", "malformed value"},
      {"OK\n", "malformed value"},
      {"HELLO\n", "answered \"HELLO\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    Reply(c.reply);
    try {
      client_->inl(0xcfc);
      ADD_FAILURE() << "accepted";
    } catch (const QtestError &e) {
      EXPECT_THAT(e.what(), HasSubstr(c.expect));
    }
  }
}

TEST_F(ScriptedPeer, SilentPeerTimesOut) {
  try {
    client_->readl(0x40);
    FAIL() << "no reply was accepted";
  } catch (const QtestError &e) {
    EXPECT_THAT(e.what(), HasSubstr("no reply to \"readl 0x40\""));
  }
}

TEST_F(ScriptedPeer, ClosedPeerIsAnError) {
  Reply("OK 0x1");  // an unterminated line, then the end
  ::shutdown(peer_, SHUT_WR);
  // Only the peer's sending direction is shut, so the client can still send its command and then
  // meets the end of the stream. The partial line must not pass as the value 1.
  try {
    client_->readl(0x40);
    FAIL() << "a closed connection was accepted";
  } catch (const QtestError &e) {
    EXPECT_THAT(e.what(), HasSubstr("closed the connection"));
  }
}

}  // namespace
}  // namespace sim::qemu
