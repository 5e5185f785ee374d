#include "platform/der/der.h"

namespace platform::der {

std::unexpected<Error> structureError(std::string_view reason) {
    return fail(std::string(structureErrorPrefix) + std::string(reason));
}
std::unexpected<Error> syntaxError(std::string_view reason) {
    return fail(std::string(syntaxErrorPrefix) + std::string(reason));
}
std::optional<Tag> peekTag(const Reader&) { return std::nullopt; }
Result<Element> readElement(Reader&) { return syntaxError("not implemented"); }
Result<Element> readElement(Reader&, Tag) { return syntaxError("not implemented"); }
Result<std::optional<Element>> readOptional(Reader&, Tag) { return syntaxError("not implemented"); }
Result<Reader> readConstructed(Reader&, Tag) { return syntaxError("not implemented"); }
Result<void> expectEnd(const Reader& r) {
    if (!r.empty()) return syntaxError(trailingDataReason);
    return {};
}
std::string ObjectIdentifier::dotted() const { return {}; }
bool ObjectIdentifier::operator==(std::initializer_list<std::uint64_t> a) const {
    return std::equal(arcs.begin(), arcs.end(), a.begin(), a.end());
}
bool BitString::at(std::size_t) const { return false; }
std::vector<std::uint8_t> BitString::rightAligned() const { return {}; }
Result<bool> parseBoolean(Bytes) { return syntaxError("not implemented"); }
Result<BigInt> parseInteger(Bytes) { return syntaxError("not implemented"); }
Result<std::int64_t> parseInt64(Bytes) { return syntaxError("not implemented"); }
Result<BitString> parseBitString(Bytes) { return syntaxError("not implemented"); }
Result<ObjectIdentifier> parseObjectIdentifier(Bytes) { return syntaxError("not implemented"); }
Result<bool> readBoolean(Reader&) { return syntaxError("not implemented"); }
Result<BigInt> readInteger(Reader&) { return syntaxError("not implemented"); }
Result<std::int64_t> readInt64(Reader&) { return syntaxError("not implemented"); }
Result<BitString> readBitString(Reader&) { return syntaxError("not implemented"); }
Result<ObjectIdentifier> readObjectIdentifier(Reader&) { return syntaxError("not implemented"); }
Result<Bytes> readOctetString(Reader&) { return syntaxError("not implemented"); }
Result<void> readNull(Reader&) { return syntaxError("not implemented"); }
Result<std::string> readCharacterString(Reader&) { return syntaxError("not implemented"); }
Result<clock::Time> readTime(Reader&) { return syntaxError("not implemented"); }

}  // namespace platform::der
