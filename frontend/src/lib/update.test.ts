import { detectPlatform, downloadsFor, parseDetails } from "./update";
import { checkLogoDimensions, checkLogoFile, isValidPackageName, validateEmail, validateSdkForm } from "./validation";

const urls = {
  "darwin-amd64": "https://dl/x-darwin-amd64.tar.gz",
  "darwin-arm64": "https://dl/x-darwin-arm64.tar.gz",
  "linux-amd64": "https://dl/x-linux-amd64.tar.gz",
};

describe("update dialog platform filter", () => {
  it.each([
    [{ userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", platform: "MacIntel", architecture: "arm" }, "darwin-arm64"],
    [{ userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", platform: "MacIntel" }, "darwin-amd64"],
    [{ userAgent: "Mozilla/5.0 (X11; Linux x86_64)", platform: "Linux x86_64" }, "linux-amd64"],
    [{ userAgent: "Mozilla/5.0 (Linux; Android 14)", platform: "Linux armv8l" }, null],
    [{ userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", platform: "Win32" }, null],
  ])("%o → %s", (info, platform) => {
    expect(detectPlatform(info)).toBe(platform);
  });

  it("offers the platform's link only, falling back to all links", () => {
    expect(downloadsFor(urls, "linux-amd64")).toEqual([["linux-amd64", urls["linux-amd64"]]]);
    expect(downloadsFor(urls, null)).toHaveLength(3);
    expect(downloadsFor({ "linux-amd64": urls["linux-amd64"] }, "darwin-arm64")).toEqual([["linux-amd64", urls["linux-amd64"]]]);
  });
});

describe("details renderer", () => {
  it("turns headings, list items and paragraphs into blocks and skips blank lines", () => {
    expect(parseDetails("### Features\n* A\n* B\n\n### Bugfixes\n* C\nPlain words\n   \n")).toEqual([
      { kind: "heading", text: "Features" },
      { kind: "item", text: "A" },
      { kind: "item", text: "B" },
      { kind: "heading", text: "Bugfixes" },
      { kind: "item", text: "C" },
      { kind: "paragraph", text: "Plain words" },
    ]);
    expect(parseDetails("")).toEqual([]);
  });
});

describe("form checks", () => {
  it.each([
    ["com.example.app", true],
    ["com.example_1.App", true],
    ["a.b", true],
    ["com", false],
    ["com.1example", false],
    ["com..app", false],
    ["com.example-app", false],
    ["_com.app", false],
  ])("package name %s → %s", (name, ok) => {
    expect(isValidPackageName(name)).toBe(ok);
  });

  it("checks e-mail, SDK form and logo", () => {
    expect(validateEmail("")).toBe("Email is required");
    expect(validateEmail("not-an-address")).toBe("Invalid email address");
    expect(validateEmail("admin@example.com")).toBeNull();
    expect(validateSdkForm("ab", "")).toEqual({ name: expect.any(String), code: "Code is required" });
    expect(validateSdkForm("abc", "X1")).toEqual({});
    expect(checkLogoFile({ size: 102400, type: "image/png" })).toBeNull();
    expect(checkLogoFile({ size: 102401, type: "image/png" })).toBe("File size must be less than 100KB");
    expect(checkLogoFile({ size: 10, type: "text/plain" })).toBe("Invalid image file");
    expect(checkLogoDimensions(240, 80)).toBeNull();
    expect(checkLogoDimensions(241, 80)).toBe("Image dimensions must be at most 240x80 pixels");
  });
});
