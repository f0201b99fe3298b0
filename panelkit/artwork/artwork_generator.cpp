// kalix16-artwork: draws every picture of the control panel and its control kit as PNG
// files into one folder, at the sizes the layouts expect. Run at build time.
//
//   kalix16-artwork OUTPUT_FOLDER
//
// One look throughout: a dark anodised panel, engraved light-grey labels, amber for
// what is lit, and each signal family in its cable colour.
#include "panelkit/artwork/artwork_painter.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kalix16-artwork OUTPUT_FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "kalix16-artwork: cannot create %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    int failures = 0;
    for (const kalix::artwork::Picture& picture : kalix::artwork::Pictures()) {
        const std::string path = (folder / (std::string(picture.name) + ".png")).string();
        if (!kalix::artwork::WritePicture(picture, path)) {
            std::fprintf(stderr, "kalix16-artwork: cannot write %s\n", path.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
