window.zuLang = 'en';
