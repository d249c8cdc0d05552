// The platform keys of the update feed's download links.
export type Platform = "darwin-arm64" | "darwin-amd64" | "linux-amd64";

export interface BrowserInfo {
  userAgent: string;
  platform?: string;
  // userAgentData.platform / architecture where the browser tells them.
  uaPlatform?: string;
  architecture?: string;
}

export function detectPlatform(info: BrowserInfo): Platform | null {
  const text = `${info.uaPlatform ?? ""} ${info.platform ?? ""} ${info.userAgent}`.toLowerCase();
  if (/mac/.test(text)) {
    const arm = (info.architecture ?? "").toLowerCase().startsWith("arm") || /arm64|aarch64/.test(text);
    return arm ? "darwin-arm64" : "darwin-amd64";
  }
  if (/linux/.test(text) && !/android/.test(text)) return "linux-amd64";
  return null;
}

// The links to offer: the browser's own platform when a link exists for it, else all of them.
export function downloadsFor(urls: Record<string, string>, platform: Platform | null): Array<[string, string]> {
  const all = Object.entries(urls).filter(([, url]) => typeof url === "string" && url !== "");
  const own = all.filter(([key]) => key === platform);
  return own.length > 0 ? own : all;
}

export type DetailBlock = { kind: "heading" | "item" | "paragraph"; text: string };

// Release notes line by line: "### " headings, "* " list items, other non-empty lines paragraphs.
export function parseDetails(details: string): DetailBlock[] {
  const blocks: DetailBlock[] = [];
  for (const raw of details.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "") continue;
    if (line.startsWith("### ")) blocks.push({ kind: "heading", text: line.slice(4) });
    else if (line.startsWith("* ")) blocks.push({ kind: "item", text: line.slice(2) });
    else blocks.push({ kind: "paragraph", text: line });
  }
  return blocks;
}
