// message_pipe_writer NAME MESSAGE...: creates the message-mode named pipe
// \\.\pipe\NAME, says "ready" on standard output, waits for a client, sends
// each MESSAGE as one message (an empty argument is an empty message) after a
// short pause, and closes its end, which the client reads as the end of the input.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: message_pipe_writer NAME MESSAGE...\n");
        return 2;
    }
    const std::string name = std::string("\\\\.\\pipe\\") + argv[1];
    const HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                                         nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "CreateNamedPipe failed: %lu\n", GetLastError());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        std::fprintf(stderr, "ConnectNamedPipe failed: %lu\n", GetLastError());
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        // A pause before each message, so that the reader takes each alone.
        Sleep(200);
        const DWORD size = static_cast<DWORD>(std::strlen(argv[i]));
        DWORD written = 0;
        if (!WriteFile(pipe, argv[i], size, &written, nullptr) || written != size) {
            std::fprintf(stderr, "WriteFile of message %d failed: %lu\n", i - 1, GetLastError());
            return 1;
        }
    }
    // Every message is read before the pipe closes.
    FlushFileBuffers(pipe);
    CloseHandle(pipe);
    return 0;
}
