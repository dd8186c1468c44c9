// Test helper: collects what the code under test writes to standard error (fd 2).
#pragma once

#include "support.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace qc::test {

// Collects what the code under test writes to standard error.
class StderrCapture {
public:
    StderrCapture() {
        path_ = fresh_temp_dir("capture-diag-stderr") / "stderr.txt";
        std::fflush(stderr);
        saved_ = _dup(2);
        file_ = _wfopen(path_.c_str(), L"wb");
        if (file_) _dup2(_fileno(file_), 2);
    }
    ~StderrCapture() { finish(); }
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            _dup2(saved_, 2);
            _close(saved_);
            saved_ = -1;
            if (file_) std::fclose(file_);
            file_ = nullptr;
            text_ = read_text(path_);
        }
        return text_;
    }

private:
    fs::path path_;
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

}  // namespace qc::test
