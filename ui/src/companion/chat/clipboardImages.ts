// Images in a paste: every image item of the clipboard, then the clipboard's
// image files not already taken under the same name and size.

export function pastedImageFiles(data: DataTransfer | null): File[] {
  if (data === null) return [];
  const found: File[] = [];
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== 'file' || !item.type.startsWith('image/')) continue;
    const file = item.getAsFile();
    if (file !== null) found.push(file);
  }
  for (const file of Array.from(data.files ?? [])) {
    if (!file.type.startsWith('image/')) continue;
    if (found.some((f) => f.name === file.name && f.size === file.size)) continue;
    found.push(file);
  }
  return found;
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : '');
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}
