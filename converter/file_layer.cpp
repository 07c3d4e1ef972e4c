/*
 * Buffers file input and output between the handle calls and the os backend. A handle is the
 * address of a slot in files_, and a slot whose native file is kNoFile is free. When reading,
 * begin to end marks the bytes not yet delivered; when writing, 0 to end marks the bytes not yet
 * handed to the backend. Failures go through fail, which keeps the code in last_error_.
 */
#include "file_layer.hpp"

#include <algorithm>
#include <cerrno>

namespace converter {

FileLayer::FileLayer() { os::prepare_process(); }

FileLayer::~FileLayer()
{
    for (File& file : files_) {
        if (file.native != os::kNoFile) CloseHandle(&file);
    }
}

BOOL FileLayer::fail(os::Error error)
{
    last_error_ = error;
    return FALSE;
}

HANDLE FileLayer::CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              void* /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/)
{
    // Compared whole, not bit by bit: asking for read and write access together matches neither
    // case and ends in EINVAL.
    const bool reading = dwDesiredAccess == GENERIC_READ && dwCreationDisposition == OPEN_EXISTING;
    const bool writing = dwDesiredAccess == GENERIC_WRITE && dwCreationDisposition == CREATE_ALWAYS;
    if (!reading && !writing) {
        fail(EINVAL);
        return INVALID_HANDLE_VALUE;
    }

    File* slot = nullptr;
    os::NativeFile held[kMaxOpen];
    std::size_t held_count = 0;
    // The scan goes on after a free slot is found, because the backend needs the complete list of
    // files already held.
    for (File& file : files_) {
        if (file.native == os::kNoFile) {
            if (slot == nullptr) slot = &file;
        } else {
            held[held_count++] = file.native;
        }
    }
    if (slot == nullptr) {
        fail(EMFILE);
        return INVALID_HANDLE_VALUE;
    }

    const os::OpenRequest request{
        .path = lpFileName,
        .for_writing = writing,
        .create_always = writing,
        .exclusive = dwShareMode == 0,
        .sequential = (dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0,
    };
    os::NativeFile native = os::kNoFile;
    if (const os::Error error = os::open(request, std::span(held, held_count), &native)) {
        fail(error);
        return INVALID_HANDLE_VALUE;
    }

    // The slot is filled only after the open succeeded, so a refused open leaves it free.
    slot->native = native;
    slot->data = std::make_unique_for_overwrite<unsigned char[]>(writing ? kWriteBufferSize : kReadBlockSize);
    slot->begin = 0;
    slot->end = 0;
    slot->for_writing = writing;
    return slot;
}

BOOL FileLayer::read_slow(File& file, void* buffer, DWORD size, DWORD* read, void* /*overlapped*/)
{
    auto* to = static_cast<unsigned char*>(buffer);
    std::size_t delivered = 0;
    while (delivered < size) {
        // At most one block is read per call. With 4 bytes left and 10 asked for, the call returns
        // 4, and the next one reads a new block.
        if (file.begin == file.end) {
            // Bytes already delivered are returned first; a failure shows on the next call.
            if (delivered > 0) break;
            std::size_t got = 0;
            if (const os::Error error = os::read(file.native, file.data.get(), kReadBlockSize, &got)) {
                *read = 0;
                return fail(error);
            }
            file.begin = 0;
            file.end = got;
            if (got == 0) break; // end of the input
        }
        const std::size_t n = std::min<std::size_t>(size - delivered, file.end - file.begin);
        std::memcpy(to + delivered, file.data.get() + file.begin, n);
        file.begin += n;
        delivered += n;
    }
    *read = static_cast<DWORD>(delivered);
    return TRUE;
}

BOOL FileLayer::write_slow(File& file, const void* buffer, DWORD size, DWORD* written, void* /*overlapped*/)
{
    *written = 0;
    // A write is never split across the buffer's end: with 2 bytes free, a 3-byte write first
    // empties the buffer, then starts at 0. A write larger than the whole buffer also gets here,
    // so earlier bytes go out before it does.
    if (kWriteBufferSize - file.end < size && !flush(file)) return FALSE;
    if (size > kWriteBufferSize) {
        if (const os::Error error = os::write(file.native, buffer, size)) return fail(error);
    } else {
        std::memcpy(file.data.get() + file.end, buffer, size);
        file.end += size;
    }
    *written = size;
    return TRUE;
}

BOOL FileLayer::flush(File& file)
{
    // For an input, end counts bytes read, so without the for_writing test closing it would write
    // them back.
    if (!file.for_writing || file.end == 0) return TRUE;
    const os::Error error = os::write(file.native, file.data.get(), file.end);
    // What could not be written is dropped: the caller has been told, and a
    // later write must not repeat bytes the file may already partly hold.
    file.end = 0;
    return error ? fail(error) : TRUE;
}

BOOL FileLayer::FlushFileBuffers(HANDLE hFile) { return flush(*static_cast<File*>(hFile)); }

BOOL FileLayer::CloseHandle(HANDLE hObject)
{
    File& file = *static_cast<File*>(hObject);
    // Gathered bytes must go out while the native file is open. A failed flush still closes the
    // file and frees the slot; only the result tells.
    const BOOL flushed = flush(file);
    os::close(file.native);
    file.native = os::kNoFile;
    file.data.reset();
    return flushed;
}

} // namespace converter
