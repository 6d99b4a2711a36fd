// ReadFile and WriteFile at their edges: empty transfers, refused records,
// one-way handles, and transfers that signals interrupt.
#include "pty_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <string>
#include <thread>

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

} // namespace
