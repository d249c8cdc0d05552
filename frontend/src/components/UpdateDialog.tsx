import type { NewVersionInfo } from "../lib/models";
import { detectPlatform, downloadsFor, parseDetails, type BrowserInfo } from "../lib/update";
import { Modal } from "./Modal";

function browserInfo(): BrowserInfo {
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } };
  return { userAgent: nav.userAgent, platform: nav.platform, uaPlatform: nav.userAgentData?.platform };
}

export function ReleaseNotes({ details }: { details: string }) {
  const blocks = parseDetails(details);
  const out: JSX.Element[] = [];
  let items: string[] = [];
  const flush = () => {
    if (items.length > 0) {
      out.push(
        <ul key={`list-${out.length}`}>
          {items.map((text, i) => (
            <li key={i}>{text}</li>
          ))}
        </ul>,
      );
      items = [];
    }
  };
  for (const block of blocks) {
    if (block.kind === "item") {
      items.push(block.text);
      continue;
    }
    flush();
    out.push(block.kind === "heading" ? <h3 key={`h-${out.length}`}>{block.text}</h3> : <p key={`p-${out.length}`}>{block.text}</p>);
  }
  flush();
  return <div className="release-notes">{out}</div>;
}

export function UpdateDialog({ info, onClose, platformInfo }: { info: NewVersionInfo; onClose: () => void; platformInfo?: BrowserInfo }) {
  const links = downloadsFor(info.download_urls ?? {}, detectPlatform(platformInfo ?? browserInfo()));
  return (
    <Modal title={`Update Available: Version ${info.version}`} onClose={onClose} wide>
      <ReleaseNotes details={info.details ?? ""} />
      <div className="actions">
        {links.map(([platform, url]) => (
          <a key={platform} className="button" href={url} target="_blank" rel="noreferrer">
            Download for {platform}
          </a>
        ))}
      </div>
    </Modal>
  );
}
