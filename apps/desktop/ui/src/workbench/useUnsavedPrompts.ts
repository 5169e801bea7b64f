import { useEffect, useRef, useState } from 'react';
import { answerCloseRequest, onCloseRequest, reportUnsaved } from '../bridge';
import type { WorkspaceStore } from '../store/workspaceStore';
import { UnsavedPrompts, type UnsavedPrompt } from './unsaved';

/** The unsaved-changes questions of the page, and the window's close request
 * from the shell. `save` writes one tab the way Ctrl+S does. */
export function useUnsavedPrompts(
  store: WorkspaceStore,
  save: (path: string, content: string, overwrite?: boolean) => Promise<void>,
) {
  const [prompt, setPrompt] = useState<UnsavedPrompt | null>(null);
  const saveRef = useRef(save);
  saveRef.current = save;

  const [controller] = useState(
    () =>
      new UnsavedPrompts(
        {
          tabs: () => store.getState().tabs,
          save: async (path, windowClosing) => {
            const content = store.tab(path)?.content;
            if (content === null || content === undefined || !store.canSave(path)) return;
            // On the way out only the write counts: no lists to reload behind it.
            if (windowClosing) await store.saveFile(path, content);
            else await saveRef.current(path, content);
          },
          saveText: (path, content, overwrite) => saveRef.current(path, content, overwrite),
          overwrite: async (path) => {
            const content = store.tab(path)?.content;
            if (content === null || content === undefined || !store.canSave(path)) return;
            await saveRef.current(path, content, true);
          },
          reload: store.reloadFromDisk,
          closeTab: store.closeTab,
          answerClose: async (close) => {
            // The window is about to go: the session is written now, and waited for, so that
            // it does not depend on the unload handler's write getting through in time.
            if (close) await store.writeSession().catch(() => {});
            await answerCloseRequest(close);
          },
        },
        setPrompt,
      ),
  );

  useEffect(() => onCloseRequest(controller.windowCloseRequested), [controller]);

  // The shell hears of every change of "anything unsaved": a close it asks
  // about and gets no answer for then asks the user instead of closing.
  useEffect(() => {
    let told = false;
    const tell = () => {
      const unsaved = store.getState().tabs.some((tab) => tab.isDirty);
      if (unsaved === told) return;
      told = unsaved;
      reportUnsaved(unsaved).catch(() => {});
    };
    tell();
    return store.subscribe(tell);
  }, [store]);

  return {
    unsavedPrompt: prompt,
    requestCloseTab: controller.requestCloseTab,
    saveUnsaved: controller.save,
    discardUnsaved: controller.discard,
    cancelUnsaved: controller.cancel,
    /** The editor's save, asking first when the file changed on disk. */
    saveChecked: controller.saveChecked,
    overwriteOnDisk: () => controller.resolveConflict('overwrite'),
    reloadFromDisk: () => controller.resolveConflict('reload'),
  };
}
