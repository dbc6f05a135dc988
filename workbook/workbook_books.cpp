#include "workbook/workbook_books.h"

#include "seams/same_file.h"

namespace kestrane {

QString WorkbookChoice::RecordingFile() const {
    if (const QString created = roles_.createdRecording(); books_.FileExists(created))
        return created;
    if (const QString opened = roles_.openedRecording(); books_.FileExists(opened))
        return opened;
    return {};
}

CpuIdBooks::Use WorkbookChoice::UseOfCpuId() const {
    if (!RecordingFile().isEmpty())
        return Use::Record;
    return KeysChosen() ? Use::WriteKey : Use::None;
}

IdRecorder *WorkbookChoice::RecorderReady() {
    const QString file = RecordingFile();
    return !file.isEmpty() && EnsureOpen(file) ? &books_ : nullptr;
}

KeySource *WorkbookChoice::KeysReady() {
    return KeysChosen() && EnsureOpen(roles_.keys()) ? &books_ : nullptr;
}

bool WorkbookChoice::EnsureOpen(const QString &path) {
    // Each role records into, or reads keys from, its own file: the key workbook must never
    // gain rows, nor a full workbook go on taking IDs after a new one was created.
    const QString file = books_.CurrentFileOf(path);
    if (books_.WorkbookOpen() && SameFile(books_.OpenPath(), file))
        return true;
    books_.OpenWorkbook(file);
    return books_.WorkbookOpen();
}

} // namespace kestrane
