// Picking image files for the next task: each chosen file is copied into the
// shell's uploads folder and attached.

import { useCallback, useRef, useState } from 'preact/hooks';
import { errorText, invoke, openDialog } from '../../shared/bridge/client';
import type { AttachedImage } from './mentions';

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'heic', 'heif'];

export interface ImageAttachments {
  uploading: boolean;
  pickImage: () => Promise<void>;
  removeImage: (path: string) => void;
  count: number;
}

export function useImageAttachments(
  images: AttachedImage[],
  setImages: (update: (current: AttachedImage[]) => AttachedImage[]) => void,
): ImageAttachments {
  const [uploading, setUploading] = useState(false);
  const busy = useRef(false);

  const pickImage = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    setUploading(true);
    try {
      const answer = await openDialog({
        multiple: true,
        title: '选择图片',
        filters: [{ name: 'Images', extensions: IMAGE_EXTENSIONS }],
      });
      const paths = answer === null ? [] : Array.isArray(answer) ? answer : [answer];
      const stored: AttachedImage[] = [];
      for (const path of paths) {
        if (typeof path !== 'string' || path.trim() === '') continue;
        try {
          const image = await invoke('import_companion_image', { sourcePath: path });
          stored.push({ path: image.path, name: image.name });
        } catch (reason) {
          console.error('[image] upload failed:', errorText(reason));
        }
      }
      if (stored.length > 0) setImages((current) => [...current, ...stored]);
    } catch (reason) {
      console.error('[image] pick failed:', errorText(reason));
    } finally {
      busy.current = false;
      setUploading(false);
    }
  }, [setImages]);

  const removeImage = useCallback(
    (path: string) => setImages((current) => current.filter((image) => image.path !== path)),
    [setImages],
  );

  return { uploading, pickImage, removeImage, count: images.length };
}
