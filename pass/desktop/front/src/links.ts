// The maker's pages that the page links to. They open in the desktop's browser
// through `open_url`; the window itself never leaves the program's pages.
import { api } from './bridge';
import { show_toast } from './app';

export const ENGINE_DOWNLOAD_PAGE = 'https://zu.example/sync/download';
export const EXTENSION_PAGE = 'https://zu.example/pass/browser';

export function open_outside(url: string): void {
  void api.open_url(url).catch((e) => show_toast(String(e)));
}
