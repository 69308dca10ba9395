/*
 * Builds test archives in memory and writes each with one call. A tar is made, per member, of an
 * optional PAX header carrying names over 100 bytes, a 512-byte ustar header, and the content
 * padded to a whole block, and it ends with two zero blocks before gzip compresses it. A zip is
 * made of a local header and body per member, while a central directory entry for the same member
 * is built alongside. The directory is then appended, followed by the end record that points back
 * at it.
 */
#include "testing/archive_builder/archive_builder.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

#include "internal/base/file.hpp"

namespace qor::testutil {

namespace {

// The tar block size: each header, and each member's data after padding, takes a whole number of
// blocks.
constexpr size_t kBlock = 512;

// A NUL-terminated octal number filling width bytes, as ustar writes them
// (the high digits of a value too wide are lost, as in a broken header).
void PutOctal(char* field, size_t width, uint64_t v) {
  field[width - 1] = '\0';
  // For example, width 8 and v = 0644 fill the field with "0000644" and a NUL; digits beyond width
  // - 1 are dropped.
  for (size_t i = width - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
}

void PutText(char* field, size_t width, const std::string& s) {
  // No terminator is added, so a text of exactly width bytes fills the field and relies on none; a
  // shorter text ends at the block's zero fill.
  std::memcpy(field, s.data(), std::min(width, s.size()));
}

char TypeLetter(const Member& m) {
  // A set TarType wins over the kind, and the final return covers values outside the enum.
  if (m.TarType) return *m.TarType;
  switch (m.Type) {
    case Kind::kFile:
      return '0';
    case Kind::kDir:
      return '5';
    case Kind::kSymlink:
      return '2';
    case Kind::kHardlink:
      return '1';
    case Kind::kCharDevice:
      return '3';
    case Kind::kBlockDevice:
      return '4';
    case Kind::kFifo:
      return '6';
  }
  return '0';
}

std::string Header(const std::string& name, unsigned mode, uint64_t size, char type,
                   const std::string& link) {
  // The header offsets are name 0, mode 100, uid and gid 108 and 116 (both 1000), size 124, mtime
  // 136 (a fixed value), type 156, link 157, magic 257, and user and group names 265 and 297.
  std::string h(kBlock, '\0');
  char* b = h.data();
  PutText(b, 100, name);
  PutOctal(b + 100, 8, mode);
  PutOctal(b + 108, 8, 1000);
  PutOctal(b + 116, 8, 1000);
  PutOctal(b + 124, 12, size);
  PutOctal(b + 136, 12, 1700000000);
  b[156] = type;
  PutText(b + 157, 100, link);
  // The literal is split so that "\0" is followed by the characters "00"; written as one literal,
  // "\000" would be read as a single octal escape.
  std::memcpy(b + 257,
              "ustar\0"
              "00",
              8);
  PutText(b + 265, 32, "qor");
  PutText(b + 297, 32, "qor");
  // The checksum is taken with its own field read as spaces.
  std::memset(b + 148, ' ', 8);
  // The sum covers all 512 bytes as unsigned values. It is then written as six octal digits and a
  // NUL in the first seven bytes, with a space in the eighth.
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  PutOctal(b + 148, 7, sum);
  b[155] = ' ';
  return h;
}

// One "<length> key=value\n" record; the length counts its own digits.
std::string PaxRecord(const std::string& key, const std::string& value) {
  // The length prefix counts itself. For a 120-byte path the body is 127 bytes, and n goes from
  // 128 to 3 + 127 = 130, which holds, giving "130 path=…".
  std::string body = " " + key + "=" + value + "\n";
  size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) n = std::to_string(n).size() + body.size();
  return std::to_string(n) + body;
}

// For example, 1000 bytes get 24 zeros to reach 1024, and a size already on a block boundary gets
// none.
void Pad(std::string& out) { out.append((kBlock - out.size() % kBlock) % kBlock, '\0'); }

std::string TarBytes(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) {
    std::string pax;
    // 100 is the width of the name and link fields; a text of exactly 100 bytes still fits there.
    if (m.Name.size() > 100) pax += PaxRecord("path", m.Name);
    if (m.Link.size() > 100) pax += PaxRecord("linkpath", m.Link);
    if (!pax.empty()) {
      // The 'x' header's records apply to the member header that follows it, which still carries
      // the name truncated to 100 bytes.
      out += Header("PaxHeader/member", 0644, pax.size(), 'x', "");
      out += pax;
      Pad(out);
    }
    // Only the header takes DeclaredSize. The content appended and padded is always all of
    // Content, so a different size shifts where a reader looks for the next header.
    uint64_t size = m.DeclaredSize.value_or(m.Content.size());
    out += Header(m.Name, m.Mode, size, TypeLetter(m), m.Link);
    out += m.Content;
    Pad(out);
  }
  out.append(2 * kBlock, '\0');
  return out;
}

// Zip stores integers little-endian.
void Put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, uint64_t v) {
  Put16(out, static_cast<unsigned>(v & 0xffff));
  Put16(out, static_cast<unsigned>((v >> 16) & 0xffff));
}

Result<std::string> RawDeflate(const std::string& in) {
  z_stream z{};
  // A windowBits of -15 gives raw deflate with no zlib header or trailer, as zip method 8 expects.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("deflateInit2 failed");
  }
  // The output is sized to deflateBound so that one Z_FINISH call can finish the stream. Any
  // result other than Z_STREAM_END is reported as a failure.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("deflate failed");
  return out;
}

unsigned ZipFileType(Kind k) {
  switch (k) {
    case Kind::kFile:
      return S_IFREG;
    case Kind::kDir:
      return S_IFDIR;
    case Kind::kSymlink:
      return S_IFLNK;
    case Kind::kHardlink:
      // A hard link has no zip form of its own and is written with the regular-file type.
      return S_IFREG;
    case Kind::kCharDevice:
      return S_IFCHR;
    case Kind::kBlockDevice:
      return S_IFBLK;
    case Kind::kFifo:
      return S_IFIFO;
  }
  return S_IFREG;
}

}  // namespace

Status WriteTarGz(const std::string& path, const std::vector<Member>& members) {
  std::string tar = TarBytes(members);
  // "wb6" writes with compression level 6.
  gzFile f = gzopen(path.c_str(), "wb6");
  if (f == nullptr) return Fail(SysError("gzopen", path, errno));
  bool ok =
      gzwrite(f, tar.data(), static_cast<unsigned>(tar.size())) == static_cast<int>(tar.size());
  // gzclose runs even after a short write, so the handle is always released before the failure is
  // returned.
  if (gzclose(f) != Z_OK || !ok) return Fail("gzip " + path + ": write failed");
  return OK();
}

Status WriteZip(const std::string& path, const std::vector<Member>& members, bool stored) {
  constexpr unsigned kUtf8Flag = 0x0800;
  // Packs the year offset from 1980 into bits 9 and up, the month into bits 5–8 and the day into
  // bits 0–4.
  constexpr unsigned kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
  std::string out, central;
  for (const Member& m : members) {
    const std::string& data = m.Type == Kind::kSymlink ? m.Link : m.Content;
    // Only non-empty regular files are deflated; folders, links, empty files and every member in
    // stored mode use method 0.
    bool deflate = !stored && m.Type == Kind::kFile && !data.empty();
    std::string body = data;
    if (deflate) {
      QOR_ASSIGN_OR_RETURN(body, RawDeflate(data));
    }
    // The CRC covers the uncompressed data, not the body that is written.
    uint64_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // DeclaredSize replaces only the uncompressed size; the compressed size is always the real
    // body's length.
    uint64_t size = m.DeclaredSize.value_or(data.size());
    uint64_t offset = out.size();

    // Writes the fields shared by the local header and the central entry, from version-needed
    // through the extra-field length.
    auto common = [&](std::string& s) {
      Put16(s, 20);  // version needed
      Put16(s, kUtf8Flag);
      Put16(s, deflate ? 8 : 0);
      Put16(s, 0);  // time
      Put16(s, kDosDate);
      Put32(s, crc);
      Put32(s, body.size());
      Put32(s, size);
      Put16(s, static_cast<unsigned>(m.Name.size()));
      Put16(s, 0);  // extra field
    };
    Put32(out, 0x04034b50);
    common(out);
    out += m.Name;
    out += body;

    Put32(central, 0x02014b50);
    // A high byte of 3 marks Unix, which tells readers to take the mode from the top 16 bits of
    // the external attributes.
    Put16(central, (3 << 8) | 20);  // made on Unix
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // For example, a file with mode 0755 gives (0100000 | 0755) << 16.
    uint64_t external = static_cast<uint64_t>(ZipFileType(m.Type) | m.Mode) << 16;
    if (m.Type == Kind::kDir) external |= 0x10;  // the MS-DOS folder bit
    Put32(central, external);
    Put32(central, offset);
    central += m.Name;
  }
  uint64_t central_at = out.size();
  out += central;
  // The end record holds disk numbers 0 and 0, the entry count for this disk and in total, the
  // directory's size and offset, and a comment length of 0.
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<unsigned>(members.size()));
  Put16(out, static_cast<unsigned>(members.size()));
  Put32(out, central.size());
  Put32(out, central_at);
  Put16(out, 0);
  return WriteFile(path, out, 0644);
}

}  // namespace qor::testutil
