// The console's own mark, used where no custom logo was uploaded.
export function DefaultLogo({ size = 40 }: { size?: number }) {
  return (
    <svg className="logo-mark" width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <rect width="64" height="64" rx="14" fill="#1f3a5f" />
      <path d="M16 18h8l8 22 8-22h8L36 48h-8z" fill="#fff" />
    </svg>
  );
}

// Logos are data URLs stored by this console; anything else is not shown.
function isImageDataUrl(value: string | undefined): value is string {
  return typeof value === "string" && value.startsWith("data:image/");
}

export function AppLogo({ logo, name, size = 40 }: { logo?: string; name: string; size?: number }) {
  return isImageDataUrl(logo) ? <img className="logo" src={logo} alt={`${name} logo`} style={{ maxHeight: size }} /> : <DefaultLogo size={size} />;
}
