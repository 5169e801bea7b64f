import { useEffect, useRef, useState } from 'react';
import { answerCloseRequest, onCloseRequest } from '../bridge';
import type { WorkspaceStore } from '../store/workspaceStore';
import { UnsavedPrompts, type UnsavedPrompt } from './unsaved';

/** The unsaved-changes questions of the page, and the window's close request
 * from the shell. `save` writes one tab the way Ctrl+S does. */
export function useUnsavedPrompts(store: WorkspaceStore, save: (path: string, content: string) => Promise<void>) {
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

  return {
    unsavedPrompt: prompt,
    requestCloseTab: controller.requestCloseTab,
    saveUnsaved: controller.save,
    discardUnsaved: controller.discard,
    cancelUnsaved: controller.cancel,
  };
}
