// Letters, digits and underscores in at least two dot-separated parts, each beginning with a letter.
const PACKAGE_NAME = /^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+$/;

export function isValidPackageName(value: string): boolean {
  return PACKAGE_NAME.test(value.trim());
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function validateEmail(value: string): string | null {
  const text = value.trim();
  if (text === "") return "Email is required";
  if (!EMAIL.test(text)) return "Invalid email address";
  return null;
}

export function validateSdkForm(name: string, code: string): { name?: string; code?: string } {
  const errors: { name?: string; code?: string } = {};
  if (name.trim().length < 3) errors.name = "Name must be at least 3 characters";
  if (code.trim() === "") errors.code = "Code is required";
  return errors;
}

export const MAX_LOGO_BYTES = 102400;
export const MAX_LOGO_WIDTH = 240;
export const MAX_LOGO_HEIGHT = 80;

// Checks what can be checked before decoding; null when the file may be read.
export function checkLogoFile(file: { size: number; type: string }): string | null {
  if (!file.type.startsWith("image/")) return "Invalid image file";
  if (file.size > MAX_LOGO_BYTES) return "File size must be less than 100KB";
  return null;
}

export function checkLogoDimensions(width: number, height: number): string | null {
  return width > MAX_LOGO_WIDTH || height > MAX_LOGO_HEIGHT ? "Image dimensions must be at most 240x80 pixels" : null;
}
