// MIME types: the content signature decides first (never for ".svg"), then the extension.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::string_literals;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string fixture_file(const char* folder_and_name) {
  return assets_test::read_file(std::filesystem::path(WEMLO_SOURCE_DIR) / folder_and_name);
}

TEST(MimeType, SignatureFirstThenExtension) {
  const std::string png = fixture_file("connected-web/images/avatar-default.png");
  const std::string jpeg = fixture_file("connected-web/images/hero-banner.jpg");
  const std::string ico = fixture_file("connected-web/favicon.ico");
  const std::string ttf = fixture_file("connected-web/assets/fonts/inter-regular-4a1b2c3d.ttf");
  const std::string mp4 = "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isomiso2"s;
  const std::string m4a = "\x00\x00\x00\x18" "ftypM4A \x00\x00\x02\x00isomiso2"s;
  const std::string elf = "\x7F" "ELF\x02\x01\x01\x00"s;
  const std::string gzip = "\x1F\x8B\x08\x00\x00\x00\x00\x00"s;
  const std::string svg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  const std::string docx = "PK\x03\x04\x14\x00\x06\x00\x08\x00\x00\x00\x21\x00\x00\x00\x00\x00"
                           "\x00\x00\x00\x00\x00\x00\x00\x00\x11\x00\x00\x00word/document.xml"s;
  const std::string zip = "PK\x03\x04\x14\x00\x00\x00\x08\x00\x00\x00\x21\x00\x00\x00\x00\x00"
                          "\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00" "a.txt"s;

  struct Case {
    std::string content;
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      // the kinds the programs' tables hold, whatever the name says
      {png, "images/a.png", "image/png"},
      {png, "assets/wrongly-named.js", "image/png"},
      {jpeg, "images/b.jpg", "image/jpeg"},
      {ico, "favicon.ico", "image/vnd.microsoft.icon"},
      {ttf, "fonts/x.ttf", "application/font-sfnt"},
      {mp4, "videos/intro.bin", "video/mp4"},
      {m4a, "audio/track.mp4", "audio/mp4"},  // the "ftyp" brand tells audio from video
      {elf, "tool", "application/x-executable"},
      {gzip, "archive.tar.gz", "application/gzip"},
      {docx, "report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {zip, "bundle.zip", "application/zip"},
      // the three text kinds
      {"<!DOCTYPE html><title>x</title>", "route.js", "text/html"},
      {" \n\t<HTML lang=ru>", "page", "text/html"},
      {"<p>short", "x.css", "text/html"},
      {"<?xml version=\"1.0\"?><feed/>", "feed.json", "text/xml"},
      {"#!/bin/sh\necho hi\n", "setup.js", "text/x-shellscript"},
      {"#!/usr/bin/env bash\necho hi\n", "setup.txt", "text/x-shellscript"},
      // ".svg" is never sniffed, even when its bytes look like XML or a PNG
      {svg, "images/logo.svg", "image/svg+xml"},
      {png, "images/odd.svg", "image/svg+xml"},
      // no signature: the extension decides
      {"<htmlx>", "a.js", "text/javascript"},        // not followed by a space or ">"
      {"#!/usr/bin/env node\n", "cli.mjs", "text/javascript"},  // a shebang of another interpreter
      {"var wide = 1;", "wide.js", "text/javascript"},
      {"MAC address list", "notes.txt", "text/plain"},
      {"{}", "asset-manifest.json", "application/json"},
      {"{}", "data.jsonld", "application/ld+json"},
      {"a,b", "table.csv", "text/csv"},
      {"a{}", "x.less", "text/css"},
      {"", "x.sass", "text/css"},
      {"a{}", "x.styl", "text/css"},
      {"", "empty.rtf", "application/rtf"},
      {"", "blob.bin", "application/octet-stream"},
      {"/*\n  X-Frame-Options: DENY\n", "_headers", "text/html"},
      {"text", "README", "text/html"},
      {"text", "UPPER.JS", "text/html"},
      {"text", "dir.d/file", "text/html"},
      {"text", "trailing.", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(deskview::mime_type_for(bytes(c.content), c.path), c.mime);
  }
}

// Text that begins like a binary format is served by its extension: a binary type needs the
// format's own header fields, not only its magic, so that a browser told "nosniff" still runs
// the script or applies the style sheet.
TEST(MimeType, TextIsNeverSniffedAsBinary) {
  struct Case {
    std::string content;
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"MZ_CONST = 1;\n", "consts.js", "text/javascript"},
      {"GIF89a is the format of the spinner below;\n", "spinner.js", "text/javascript"},
      {"Cr24\nconst x = 1;", "crx.js", "text/javascript"},
      {"Cr24\tconst x = 1;", "crx.js", "text/javascript"},
      {"%PDF-1.7 viewer\n// %%EOF", "pdf.js", "text/javascript"},
      {"%PDF-", "pdf.js", "text/javascript"},
      {"%PDF-1.7\n// ends at %%EOF", "pdf.js", "text/javascript"},
      {"ID3\ttags();", "id3.js", "text/javascript"},
      {"ID3\x03 = 1", "id3.js", "text/javascript"},
      {"fLaC();", "flac.js", "text/javascript"},
      {"FWS { color: red }", "flash.css", "text/css"},
      {"FWS\t{}", "flash.css", "text/css"},
      {"BZh9,1,2\n3,4,5\n", "table.csv", "text/csv"},
      {"BZh91AY&SY,2,3,4,5,6,7,8,9\n", "table.csv", "text/csv"},
      {"1234ftypisom is a brand\n", "notes.txt", "text/plain"},
      {"RIFF1234WAVEfmt 1234 text", "notes.txt", "text/plain"},
      {"wOFFOTTO and more", "font.css", "text/css"},
      {"dex\n035 notes", "notes.txt", "text/plain"},
      {"!<arch>\nlist", "notes.txt", "text/plain"},
      {"#?RADIANCE\nnot a picture", "notes.txt", "text/plain"},
      {"#!AMR\nnot audio", "notes.txt", "text/plain"},
      {std::string(257, ' ') + "ustar text", "notes.txt", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 12) + " as " + c.path);
    EXPECT_EQ(deskview::mime_type_for(bytes(c.content), c.path), c.mime);
  }
}

// Real files of each format, made by the tools that write them (see signatures/README), keep
// their types whatever they are named.
TEST(MimeType, RealFilesKeepTheirTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"tiny.exe", "application/vnd.microsoft.portable-executable"},
      {"dot.gif", "image/gif"},
      {"dot.webp", "image/webp"},
      {"extension.crx", "application/x-google-chrome-extension"},
      {"page.pdf", "application/pdf"},
      {"tone.mp3", "audio/mpeg"},
      {"tone.flac", "audio/x-flac"},
      {"tone.wav", "audio/x-wav"},
      {"tone.aiff", "audio/x-aiff"},
      {"movie.swf", "application/x-shockwave-flash"},
      {"movie-compressed.swf", "application/x-shockwave-flash"},
      {"hello.bz2", "application/x-bzip2"},
      {"archive.a", "application/x-archive"},
      {"archive.tar", "application/x-tar"},
  };
  for (const auto& [file, mime] : cases) {
    SCOPED_TRACE(file);
    const std::string content = fixture_file(
        (std::string("deskview/tests/assets/signatures/") + file).c_str());
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(deskview::mime_type_for(bytes(content), file), mime);
    EXPECT_EQ(deskview::mime_type_for(bytes(content), "renamed.js"), mime);
  }
}

}  // namespace
