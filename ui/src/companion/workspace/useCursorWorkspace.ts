// The project folder the assistant works in, as the shell keeps it in its
// configuration: read once when the companion is shown, changed by the picker.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invoke, openDialog } from '../../shared/bridge/client';
import type { WorkspaceInfo } from '../../shared/records';

export const NO_WORKSPACE_LABEL = '选择工作区';

export interface CursorWorkspace {
  workspace: string;
  label: string;
  picking: boolean;
  pickWorkspace: () => Promise<void>;
  clearWorkspace: () => Promise<void>;
  refresh: () => Promise<void>;
}

export function useCursorWorkspace(): CursorWorkspace {
  const [info, setInfo] = useState<WorkspaceInfo>({ workspace: '', label: NO_WORKSPACE_LABEL });
  const [picking, setPicking] = useState(false);
  const pickingRef = useRef(false);
  const workspaceRef = useRef('');
  workspaceRef.current = info.workspace;

  const take = (answer: WorkspaceInfo): void => {
    setInfo({ workspace: answer.workspace ?? '', label: answer.label ?? NO_WORKSPACE_LABEL });
  };

  const refresh = useCallback(async () => {
    try {
      take(await invoke('get_cursor_workspace'));
    } catch {
      // The picker keeps offering a choice.
    }
  }, []);

  const pickWorkspace = useCallback(async () => {
    if (pickingRef.current) return;
    pickingRef.current = true;
    setPicking(true);
    try {
      const current = workspaceRef.current;
      const chosen = await openDialog({
        directory: true,
        multiple: false,
        title: '选择项目工作区',
        ...(current !== '' ? { defaultPath: current } : {}),
      });
      if (typeof chosen !== 'string' || chosen.trim() === '') return;
      take(await invoke('set_cursor_workspace', { workspace: chosen }));
    } catch (reason) {
      console.error('[workspace] pick failed:', errorText(reason));
    } finally {
      pickingRef.current = false;
      setPicking(false);
    }
  }, []);

  const clearWorkspace = useCallback(async () => {
    try {
      take(await invoke('set_cursor_workspace', { workspace: '' }));
    } catch {
      // The picker shows what it showed before.
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, []);

  return { workspace: info.workspace, label: info.label, picking, pickWorkspace, clearWorkspace, refresh };
}
