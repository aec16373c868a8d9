// SPDX-License-Identifier: MIT
// The device description's reader and model with any bytes as the file, and
// the model's decoding with the same bytes as a device's values: whatever
// the input, no read outside a buffer, no hang, no crash; a refusal names a
// reason.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec.h"
#include "model.h"
#include "xml_tree.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "iodd_fuzz: %s\n", what);
        std::abort();
    }
}

// Every value of the model decoded from `data` and shown.
void Exercise(const iodd::Model& model, const iodd::Bytes& data) {
    for (const iodd::Variable& variable : model.variables) {
        Check(variable.type != nullptr, "a variable without its type");
        const iodd::Datatype& type = *variable.type;
        const size_t count = std::min(data.size(), static_cast<size_t>(type.bytes()));
        const iodd::Bytes bytes(data.begin(), data.begin() + static_cast<long>(count));
        if (const std::optional<iodd::Value> value = iodd::DecodeParameter(type, bytes)) {
            (void)iodd::Present(type, *value, variable.display);
            std::string why;
            (void)iodd::ParseValue(type, iodd::Present(type, *value, {}).text, &why);
        }
        for (const iodd::RecordItem& item : type.items) {
            if (const std::optional<iodd::Value> value =
                    iodd::DecodeAt(*item.type, data, item.bitOffset)) {
                (void)iodd::Present(*item.type, *value, item.display);
                iodd::Bytes packed(data.size(), 0);
                (void)iodd::PlaceAt(*item.type, *value, &packed, item.bitOffset);
            }
        }
    }
    for (const iodd::ProcessDataLayout& layout : model.processData) {
        for (const iodd::DatatypePtr& type : {layout.in, layout.out}) {
            if (!type) {
                continue;
            }
            for (const iodd::RecordItem& item : type->items) {
                if (const std::optional<iodd::Value> value =
                        iodd::DecodeAt(*item.type, data, item.bitOffset)) {
                    (void)iodd::Present(*item.type, *value, item.display);
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    iodd::XmlElement root;
    iodd::XmlError xmlError;
    if (!iodd::ParseXml(bytes, &root, &xmlError)) {
        Check(!xmlError.text.empty(), "a refused file without a reason");
        return 0;
    }
    iodd::LoadError error;
    const std::optional<iodd::Model> model = iodd::BuildModel(root, "en", &error);
    if (!model) {
        Check(!error.text.empty(), "a refused model without a reason");
        return 0;
    }
    Exercise(*model, iodd::Bytes(data, data + std::min<size_t>(size, 64)));
    return 0;
}
