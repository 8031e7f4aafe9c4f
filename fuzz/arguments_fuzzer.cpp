// Fuzz target: a package command's text after the line transport has decoded it: the
// percent decoding, the splitting of the arguments of each command word, and the reply
// built from the items, for the console and for a connection.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/string_list.h"
#include "common/text_utils.h"
#include "fuzz/fuzz_support.h"
#include "krtlib/krt_result.h"
#include "krtservice/command_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(fuzz::asText(data, size));
    // The line transport decodes in place; the handlers get the text up to a zero.
    (void)percentDecode(text.data());
    (void)percentDecode(fuzz::asText(data, size));
    const char* command = text.c_str();
    for (const PackageCommand& row : kPackageCommands) {
        WideSplitStringList arguments;
        if (!splitArguments(command, std::strlen(row.word), arguments))
            continue;
        KRTResultList results;
        for (int i = 0; i < arguments.count(); ++i) {
            (void)results.add(KRT_RESULT(i, arguments.get(i), arguments.get(i), arguments.get(i),
                                         arguments.get(i), i));
        }
        (void)consoleReply(arguments.count(), &results);
        (void)connectionReply(arguments.count(), &results);
    }
    return 0;
}
