/*
 * Turns the outcome of a command on one host into text or JSON by plain string building. Both
 * formats test the error first, because the reply has no meaning when there is one, and then
 * choose between a single value and a list of records. The JSON side escapes its texts through
 * jsonString() and joins fields through addField(), which expects values that are already valid
 * JSON.
 */
#include "tools/host_report.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/text_encoding.h"

namespace {

std::string codeInWords(int code) {
    return std::to_string(code) + " (" + resultCodeText(code) + ")";
}

std::string hostName(const HostOutcome& outcome) {
    return outcome.host + ":" + std::to_string(outcome.port);
}

// A table cell: "-" stands for an empty text, so that no column looks shifted.
std::string cell(const std::string& text) {
    return text.empty() ? "-" : text;
}

std::string table(const std::vector<ReplyRecord>& records) {
    // The heading is a row like the others, so it takes part in the widths and fixes the number of
    // columns.
    std::vector<std::vector<std::string>> rows = {
        {"CODE", "NAME", "VERSION", "FILE", "DESCRIPTION", "SIZE"}};
    for (const ReplyRecord& record : records)
        rows.push_back({codeInWords(record.code), cell(record.name), cell(record.version),
                        cell(record.file), cell(record.description), std::to_string(record.size)});
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    std::string text;
    for (const auto& row : rows) {
        // The last column is left unpadded so that lines carry no trailing blanks. The others get
        // two spaces beyond the widest text: if that is 6 long, "NAME" is followed by 2 + 2 = 4
        // spaces.
        for (size_t column = 0; column + 1 < row.size(); ++column)
            text += row[column] + std::string(widths[column] - row[column].size() + 2, ' ');
        text += row.back() + "\n";
    }
    return text;
}

void addField(std::string& json, const char* name, const std::string& value) {
    // A length above 1 means something already follows the opening brace, so a comma is due. The
    // name is inserted without escaping and must need none.
    json += std::string(json.size() > 1 ? ", " : "") + "\"" + name + "\": " + value;
}

std::string recordJson(const ReplyRecord& record) {
    std::string json = "{";
    addField(json, "code", std::to_string(record.code));
    addField(json, "code_text", jsonString(resultCodeText(record.code)));
    addField(json, "name", jsonString(record.name));
    addField(json, "version", jsonString(record.version));
    addField(json, "file", jsonString(record.file));
    addField(json, "description", jsonString(record.description));
    addField(json, "size", std::to_string(record.size));
    return json + "}";
}

}  // namespace

std::string formatText(const HostOutcome& outcome) {
    if (!outcome.error.empty())
        return hostName(outcome) + ": error: " + outcome.error + "\n";
    const CommandReply& reply = outcome.reply;
    std::string text =
        hostName(outcome) + " (server " + outcome.version + "): " + codeInWords(reply.code) + "\n";
    if (outcome.valueReply)
        return text + "value: " + reply.value + "\n";
    return reply.records.empty() ? text : text + table(reply.records);
}

std::string formatJson(const HostOutcome& outcome) {
    std::string json = "{";
    addField(json, "host", jsonString(outcome.host));
    addField(json, "port", std::to_string(outcome.port));
    addField(json, "connected", outcome.connected ? "true" : "false");
    addField(json, "logged_in", outcome.loggedIn ? "true" : "false");
    if (!outcome.version.empty())
        addField(json, "version", jsonString(outcome.version));
    if (!outcome.error.empty()) {
        addField(json, "error", jsonString(outcome.error));
        // Each early return closes the object itself; a failed host gets no code or records.
        return json + "}";
    }
    addField(json, "code", std::to_string(outcome.reply.code));
    addField(json, "code_text", jsonString(resultCodeText(outcome.reply.code)));
    if (outcome.valueReply) {
        addField(json, "value", jsonString(outcome.reply.value));
        return json + "}";
    }
    // The same length test as in addField(): only "[" present means no comma yet, and no records
    // give "[]".
    std::string records = "[";
    for (const ReplyRecord& record : outcome.reply.records)
        records += (records.size() > 1 ? ", " : "") + recordJson(record);
    addField(json, "records", records + "]");
    return json + "}";
}

std::string jsonString(std::string_view text) {
    // The round trip through wide text is what replaces invalid sequences, so the loop below sees
    // valid UTF-8 and can copy it byte by byte.
    const std::string valid = host::wideToAnsi(host::ansiToWide(text));
    std::string json = "\"";
    for (const char c : valid) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (c == '\n') {
            json += "\\n";
        } else if (c == '\t') {
            json += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
            json += escape;
        } else {
            json += c;
        }
    }
    return json + "\"";
}
