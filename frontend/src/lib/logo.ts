import { checkLogoDimensions, checkLogoFile } from "./validation";

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function imageSize(url: string): Promise<{ width: number; height: number } | null> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve({ width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => resolve(null);
    image.src = url;
  });
}

// Reads a custom logo as a data URL after the size, type and dimension checks.
export async function loadLogo(file: File): Promise<{ dataUrl: string } | { error: string }> {
  const early = checkLogoFile(file);
  if (early) return { error: early };
  let dataUrl: string;
  try {
    dataUrl = await readAsDataUrl(file);
  } catch {
    return { error: "Error processing image" };
  }
  const size = await imageSize(dataUrl);
  if (size === null) return { error: "Invalid image file" };
  const tooLarge = checkLogoDimensions(size.width, size.height);
  return tooLarge ? { error: tooLarge } : { dataUrl };
}
