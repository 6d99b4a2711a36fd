// ReadFile and WriteFile on pseudo-terminals: binary mode from the first
// transfer, every byte value, reads that time out, wait or fail, and the
// edges: empty transfers, refused records, one-way handles, and transfers
// that signals interrupt.
#include "case_names.hpp"
#include "comm_port_fixture.hpp"
#include "pty_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::PtyPort;

class TransferTest : public PtyPort {
  protected:
    void set_vmin(cc_t vmin) const {
        termios t = settings();
        t.c_cc[VMIN] = vmin;
        t.c_cc[VTIME] = 0;
        set(t);
    }

    // As a run leaves the port, so that what the device sends before the
    // first transfer meets no echo or line editing.
    void find_port_in_binary_mode() const {
        termios t = settings();
        cfmakeraw(&t);
        set(t);
    }
};

TEST_F(TransferTest, ZeroByteTransfersSucceedWithCountZeroWhateverVmin) {
    const cc_t vmins[] = {0, 1, 255};
    for (const cc_t vmin : vmins) {
        set_vmin(vmin);
        const HANDLE port = open_com4();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        char byte = 'x';
        DWORD count = 99;
        EXPECT_TRUE(ReadFile(port, &byte, 0, &count, nullptr)) << "VMIN " << int{vmin};
        EXPECT_EQ(count, 0u);
        count = 99;
        EXPECT_TRUE(WriteFile(port, &byte, 0, &count, nullptr)) << "VMIN " << int{vmin};
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(CloseHandle(port));
    }
    EXPECT_EQ(receive(1, 50), "");
}

TEST_F(TransferTest, OverlappedRecordIsRefusedAndNothingMoves) {
    find_port_in_binary_mode();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    send("!");
    alignas(8) unsigned char record[64] = {};
    auto* overlapped = reinterpret_cast<LPOVERLAPPED>(record);
    char byte = 'x';
    DWORD count = 99;
    EXPECT_FALSE(WriteFile(port, &byte, 1, &count, overlapped));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(ReadFile(port, &byte, 1, &count, overlapped));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(receive(1, 50), "") << "nothing was written";
    ASSERT_TRUE(ReadFile(port, &byte, 1, &count, nullptr));
    EXPECT_EQ(byte, '!') << "nothing was read";
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(TransferTest, NullCountIsRefused) {
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    char byte = 'x';
    EXPECT_FALSE(WriteFile(port, &byte, 1, nullptr, nullptr));
    EXPECT_EQ(receive(1, 50), "");
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(TransferTest, ReadOnlyHandleReadsAndWriteOnlyHandleWrites) {
    find_port_in_binary_mode();
    const HANDLE reader =
        CreateFileA("\\\\.\\COM4", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    send("r");
    char byte = 0;
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(reader, &byte, 1, &count, nullptr));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, 'r');
    EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
    EXPECT_TRUE(CloseHandle(reader));

    const HANDLE writer =
        CreateFileA("\\\\.\\COM4", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(writer, "w", 1, &count, nullptr));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(receive(1), "w");
    EXPECT_FALSE(ReadFile(writer, &byte, 1, &count, nullptr));
    EXPECT_TRUE(CloseHandle(writer));
}

std::atomic<int> interruptions{0};

void count_interruption(int) {
    ++interruptions;
}

// SIGUSR2 handled without SA_RESTART, so that it interrupts a blocked
// transfer instead of letting the kernel restart it. Installed before the
// port is opened, so the port leaves it alone.
class InterruptedTransferTest : public TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        struct sigaction action{};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR2, &action, &previous_), 0);
        interruptions = 0;
    }
    void TearDown() override {
        sigaction(SIGUSR2, &previous_, nullptr);
        TransferTest::TearDown();
    }

  private:
    struct sigaction previous_{};
};

TEST_F(InterruptedTransferTest, BlockedReadInterruptedBySignalsStillCompletes) {
    set_vmin(1);
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    char byte = 0;
    DWORD count = 0;
    BOOL ok = FALSE;
    std::thread reader([&] { ok = ReadFile(port, &byte, 1, &count, nullptr); });
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(reader.native_handle(), SIGUSR2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send("!");
    reader.join();
    EXPECT_GT(interruptions, 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, '!');
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(InterruptedTransferTest, WriteTheTerminalTakesInPartsIsCompleted) {
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // Far more than a terminal buffers, so the write blocks and signals
    // end it after part of the bytes.
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    DWORD written = 0;
    BOOL ok = FALSE;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        ok = WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        done = true;
    });
    std::string received;
    while (received.size() < bytes.size()) {
        if (!done) {
            pthread_kill(writer.native_handle(), SIGUSR2);
        }
        const std::string piece =
            receive(std::min<std::size_t>(4096, bytes.size() - received.size()), 2000);
        if (piece.empty()) {
            break;
        }
        received += piece;
    }
    writer.join();
    EXPECT_GT(interruptions, 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, bytes.size());
    EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes arrived";
    EXPECT_TRUE(CloseHandle(port));
}

using testing_support::CommPortTest;
using testing_support::in_binary_mode;
using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL
using testing_support::same;

// The first call after the open that puts the port into binary mode.
enum class First : std::uint8_t { write, read, set_line };

struct FirstCall {
    const char* name;
    First call;
};

const FirstCall first_calls[] = {
    {"write", First::write}, {"read", First::read}, {"set_comm_state", First::set_line}};

class CommPortFirstCallTest : public CommPortTest,
                              public ::testing::WithParamInterface<FirstCall> {};

// A port found cooked moves bytes unchanged once the line is set, and for a
// caller that never sets it, from its first transfer, read or write. Binary
// mode is set once: the line is not checked again on every transfer.
TEST_P(CommPortFirstCallTest, SetsBinaryModeOnce) {
    make_cooked(); // VMIN 1, VTIME 0
    const termios found = settings();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    if (GetParam().call == First::write) {
        ASSERT_TRUE(WriteFile(port, "\n\x03", 2, &count, nullptr));
        EXPECT_EQ(receive(3, 100), "\n\x03") << "no CR added before the LF";
    } else if (GetParam().call == First::read) {
        // Sent once the read waits: what reaches a cooked line is cooked as
        // it arrives.
        std::thread device([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            send("\r");
        });
        char byte = 0;
        const BOOL read = ReadFile(port, &byte, 1, &count, nullptr);
        device.join();
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(&byte, count), "\r") << "not turned into LF";
    } else {
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        ASSERT_TRUE(SetCommState(port, &dcb));
    }
    ASSERT_TRUE(same(settings(), in_binary_mode(found)));

    // Another program makes the line cooked again: the next transfer leaves
    // it so.
    make_cooked();
    ASSERT_TRUE(WriteFile(port, "\n", 1, &count, nullptr));
    EXPECT_EQ(receive(3, 100), "\r\n");
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(Calls, CommPortFirstCallTest, ::testing::ValuesIn(first_calls),
                         testing_support::case_name);

std::string every_byte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        bytes += static_cast<char>(b);
    }
    return bytes;
}

// The device answers what was sent, as the run's does: what reaches a
// cooked line before the first transfer is cooked as it arrives.
TEST_F(CommPortTest, EveryByteValuePassesUnchangedOnAPortFoundCooked) {
    make_cooked();
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const std::string bytes = every_byte();

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    EXPECT_EQ(written, bytes.size());
    // Exactly what was written comes out: no CR added before LF.
    EXPECT_EQ(receive(bytes.size()), bytes);

    send(bytes);
    EXPECT_EQ(read_all(port, bytes.size()), bytes);
    EXPECT_EQ(receive(1, 100), "") << "no echo of what came in";
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(CommPortTest, EmptyReadIsATimeOutWhenThePortSetsNoMinimum) {
    const cc_t vtimes[] = {0, 1};
    for (cc_t vtime : vtimes) {
        termios t = settings();
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = vtime;
        set(t);
        const HANDLE port = open_com4();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        char byte = 0;
        DWORD got = 99;
        EXPECT_TRUE(ReadFile(port, &byte, 1, &got, nullptr)) << "VTIME " << int{vtime};
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(CloseHandle(port));
    }
}

TEST_F(CommPortTest, ReadOnAHungUpLineFails) {
    termios t = settings();
    t.c_cc[VMIN] = 1;
    set(t);
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    hang_up();
    char byte = 0;
    DWORD got = 99;
    EXPECT_FALSE(ReadFile(port, &byte, 1, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(CommPortTest, ReadWaitsForDataWhenThePortNeverTimesOut) {
    make_cooked(); // VMIN 1, VTIME 0
    const HANDLE port = open_com4();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    std::thread device([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send("!");
    });
    char byte = 0;
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(port, &byte, 1, &got, nullptr));
    device.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, '!');
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(CommPortTest, InputWaitingBeforeTheOpenIsRead) {
    const bool cooked_modes[] = {false, true};
    for (bool cooked : cooked_modes) {
        if (cooked) {
            make_cooked();
        } else {
            termios t = settings();
            cfmakeraw(&t);
            set(t);
        }
        send("stale");
        receive(5, 100); // what a cooked port echoed
        const HANDLE port = open_com4();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = 9600;
        ASSERT_TRUE(SetCommState(port, &dcb));
        EXPECT_EQ(read_all(port, 5), "stale") << (cooked ? "cooked" : "raw");
        EXPECT_TRUE(CloseHandle(port));
    }
}

} // namespace
